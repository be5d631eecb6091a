// What the checks of the fuzz targets share: one run between memory
// streams, the failures each kind of run may end with, and the comparison of
// a re-encoded image with the stream it was decoded from.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/streams.hpp"
#include "frontend/settings.hpp"

namespace vorkenfuzz::detail {

using vorken::Settings;
using Failure = std::pair<int, std::string_view>;

// What one run between memory streams came to.
struct Outcome {
    bool ok = false;
    int code = 0;
    std::string message;
    std::string detail;    // the error's, which the program prints before the message
    int pagesleftout = 0;  // of a TIFF, after its first page
    std::vector<uint8_t> output;
    Settings settings;  // as the input header left them
};

// The bytes as a pipe shows them: the same reads and look-ahead as a
// file, but no size, and no look beyond what a pipe holds back.
class PipeInStream final : public vorken::InStream {
public:
    explicit PipeInStream(std::span<const uint8_t> bytes) : in_(bytes) {}
    std::size_t read(void* dst, std::size_t n) override { return in_.read(dst, n); }
    int getbyte() override { return in_.getbyte(); }
    std::size_t peek(uint64_t offset, void* dst, std::size_t n) override { return in_.peek(offset, dst, n); }

private:
    vorken::MemoryInStream in_;
};

// One run of the codec on `input`, in the copy of the row loops in use.
Outcome run(Settings s, std::span<const uint8_t> input);
// `inname` stands for the input in the details of errors.
Outcome run(Settings s, vorken::InStream& input, const std::string& inname = "input");

// The same run in the other copy of the row loops, where this processor has
// both: "" when it ends exactly as `first` did, else what differed.
std::string othercopy(const Settings& s, std::span<const uint8_t> input, const Outcome& first);

// The same run on `threads` threads: "" when it ends exactly as `first`
// (on one thread) did, the same bytes or the same failure after the same
// bytes, else what differed. One thread asks for nothing.
std::string samebytes(const Outcome& threaded, const Outcome& single, int threads);
std::string onthreads(const Settings& s, int threads, std::span<const uint8_t> input, const Outcome& first);

std::string describe(const Outcome& o);
bool sameoutcome(const Outcome& a, const Outcome& b);

// The messages, with their exit codes, that each kind of run may fail with.
const std::set<Failure>& validationfailures();  // the checks of a complete parameter set
const std::set<Failure>& decodefailures();      // decompression of any bytes, once parsed
const std::set<Failure>& compressfailures();    // compression after a good PGM header
const std::set<Failure>& parserfailures();      // the command-line parser
const std::set<Failure>& pgmheaderfailures();   // the PGM header reader

bool expected(const std::set<Failure>& allowed, int code, std::string_view message);
inline bool expected(const std::set<Failure>& allowed, const Outcome& o) {
    return expected(allowed, o.code, o.message);
}

// The header the codec writes for an image of this size and depth.
std::string pgmheader(int width, int height, int bpp, int maxval = 0);  // maxval 0: 2^bpp-1
bool startswith(const std::vector<uint8_t>& bytes, const std::string& prefix);

// Settings that compress with the codec parameters of `codec`.
Settings compressing(const vorken::Params& codec);

// The heap bytes in use, as the AddressSanitizer runtime counts them, where
// the build has it: the peak since the meter was made, above what was in
// use then. Without the runtime, available() is false and peak() 0.
class HeapMeter {
public:
    HeapMeter();
    static bool available();
    std::size_t peak() const;

private:
    int64_t base_;
};

// Every symbol the decoder accepts has exactly one codeword, so a decoded
// image codes back to the very bits it was decoded from; only the padding
// after the last codeword and any bytes after it may differ. "" when
// `encoded` is such a prefix of `original`.
std::string codesback(std::span<const uint8_t> original, std::span<const uint8_t> encoded);
// The maxval (high 32 bits) and sample CRC of a valid check trailer that
// ends `data` and fits the depth; 0 without one.
uint64_t trailerof(std::span<const uint8_t> data, int bpp);

}  // namespace vorkenfuzz::detail
