// The progress line of the command line.
#pragma once

#include <chrono>
#include <cstdint>

#include "library/files.hpp"

namespace vorken {

// A line on standard error, "vorken: compressing 42%" (or decompressing,
// or testing), shown once the run has lasted a second (the command line
// makes one when standard error is a terminal); it is redrawn a few times a
// second and wiped at the end. With `ownline`, the line starts on a line of
// its own, below the echo listing.
class Progress final : public ProgressMeter {
public:
    Progress(const char* verb, bool ownline) : ownline_(ownline), verb_(verb) {}
    ~Progress() override { clear(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void start(uint64_t base, uint64_t total) override;
    void update(uint64_t count) override;
    void clear() override;

private:
    using Clock = std::chrono::steady_clock;
    static constexpr uint64_t step = 1 << 16;  // a look at the clock per 64 KB of samples

    bool ownline_;
    const char* verb_;
    bool running_ = false, visible_ = false;
    uint64_t base_ = 0, total_ = 0, next_ = 0;
    Clock::time_point begin_ = Clock::now(), shown_{};
};

}  // namespace vorken
