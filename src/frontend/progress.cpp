/*
 * Redraws a percentage on standard error as counts advance through the range given to start, until
 * clear wipes it.
 */
#include "frontend/progress.hpp"

#include <algorithm>
#include <cstdio>

namespace vorken {

void Progress::start(uint64_t base, uint64_t total) {
    base_ = base;
    total_ = total;
    next_ = base + step;
    // A zero total never reaches the division in update.
    running_ = total > 0;
}

void Progress::update(uint64_t count) {
    if (!running_ || count < next_) return;
    next_ = count + step;
    const Clock::time_point now = Clock::now();
    if (now - begin_ < std::chrono::seconds(1) || now - shown_ < std::chrono::milliseconds(200)) return;
    shown_ = now;
    // Base 100, total 1000, count 600 shows 50%.
    const auto percent = static_cast<int>(std::min<uint64_t>(99, (count - base_) * 100 / total_));
    std::fprintf(stderr, "%s\rvorken: %s %2d%%", visible_ || !ownline_ ? "" : "\n", verb_, percent);
    std::fflush(stderr);
    visible_ = true;
}

void Progress::clear() {
    if (!visible_) return;
    // Blanks 26 columns; the line with "decompressing" takes 25.
    std::fprintf(stderr, "\r%*s\r", 26, "");
    std::fflush(stderr);
    visible_ = false;
    running_ = false;
}

}  // namespace vorken
