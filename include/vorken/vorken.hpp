// vorken: lossless compression of greyscale images of 1 to 16 bits per sample.
//
// The library produces and accepts exactly the files of the command line
// `vorken c|d`. Every function either succeeds or throws vorken::Error, which
// carries the message and the exit code that the command line gives for the
// same input (an allocation failure included: code 4). Nothing is printed and
// the process is never ended.
//
// Calls are independent: each keeps its coder state to itself, so images may
// be coded in several threads at once.
//
// Straight from a caller's buffer, without a copy of the image:
//
//   std::vector<uint8_t> pixels(640 * 480);                 // 8-bit samples, rows top first
//   std::vector<uint8_t> cdf = vorken::compress(pixels, {640, 480, 8});
//   std::vector<uint8_t> back(640 * 480);
//   vorken::decompress(cdf, back);                          // back == pixels
//
// 16-bit samples (depth 9 to 16, or any depth) work the same way with
// std::span<const uint16_t>; a row stride in samples allows a region of a
// larger buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

// The version and the export mark, with the C interface.
#include "vorken.h"

namespace vorken {

inline constexpr int version_major = VORKEN_VERSION_MAJOR;
inline constexpr int version_minor = VORKEN_VERSION_MINOR;
inline constexpr int version_patch = VORKEN_VERSION_PATCH;
inline constexpr const char* version = VORKEN_VERSION_STRING;

// The classes of failure; each value is the command line's exit status.
enum class ErrorCode : int {
    params = 1,     // a parameter or the image geometry is out of range
    open = 2,       // a file cannot be opened
    header = 3,     // a header cannot be read or written
    coding = 4,     // allocation, sample input or output, damaged data
    internal = 100, // obsolete model structure, failed self-check
};

// A failure: message() is the text the command line prints after
// "VORKEN Error: ", code() its exit status. detail() says more where the
// message alone would not tell what to do, e.g. what a refused image holds
// ("an RGB colour PNG ...") or what a damaged file's library found; the
// command line prints it on the line before the message. Empty otherwise.
class VORKEN_API Error : public std::runtime_error {
public:
    Error(const std::string& message, int code, const std::string& detail = {})
        : std::runtime_error(message), code_(code), detail_(detail) {}
    int code() const noexcept { return code_; }
    ErrorCode errorcode() const noexcept { return static_cast<ErrorCode>(code_); }
    const char* message() const noexcept { return what(); }
    const char* detail() const noexcept { return detail_.what(); }

private:
    int code_;
    std::runtime_error detail_;  // its text, shared between copies, which cannot throw
};

// Codec parameters, with the command line's defaults and switches. They are
// stored in the compressed file's header, so decompression needs none.
struct Params {
    int pred = 8;         // -pred: predictor -1..8
    int evol = 3;         // -evol: model structure 1, 3 or 5
    int trigger = 0;      // -trigger: halving threshold, 0..2000 in steps of 10 (0: default table)
    int maxclen = 26;     // -maxclen: codeword length limit, bpp+1..31
    int wmistart = 0;     // -wm wmistart wmimax wminext: update frequency schedule
    int wmimax = 6;
    int wminext = 2048;   // a power of two, 1..100000000

    bool operator==(const Params&) const = default;
};

// The size and depth of an image: height rows of width samples, each in
// 0..2^bpp-1. Width and height are 1..30000, bpp 1..16.
struct Geometry {
    int width = 0;
    int height = 0;
    int bpp = 0;

    bool operator==(const Geometry&) const = default;
};

// What a compressed file's header says, and its check trailer if it has one.
struct Info {
    Geometry geometry;
    Params params;
    bool checked = false;  // the file ends in a valid check trailer
    int maxval = 0;        // the trailer's maxval, else 2^bpp-1
};

// Settings of one library call that are not part of the file.
struct Options {
    // Decompression: the largest number of samples (width * height) a file
    // may restore; a header that claims more is refused before anything is
    // allocated, with "width*height>maxpixels" (code 1). 0: no limit.
    std::uint64_t maxpixels = 0;
    // Compression: append the check trailer (as `vorken c -check`), which
    // holds the maxval and a CRC-32C of the samples. Decompression always
    // verifies a file that has one and fails with "error decompressing
    // image" (code 4) when the samples or the trailer are damaged; with
    // check (as `vorken d -check`) it also fails on a file that does not end
    // in a valid trailer, so that damage which reached the trailer cannot
    // pass for a file without one.
    bool check = false;
    // Compression: append the band index (as `vorken c -index`): where
    // evenly spaced rows begin in the stream and the decoder's state there,
    // so that decompression with threads decodes bands of rows at once.
    // Every decoder reads the file as it would without it.
    bool index = false;
    // The threads a call may use, 0 for one per core, and no more than the
    // cores the process may run on; 1, the default, keeps the call on the
    // calling thread. Compression codes bands of rows on them
    // and writes the same bytes whatever the count; decompression restores
    // rows on a second thread while the next ones decode. Memory grows with
    // the threads, the width and the band height (a few rows), never with the
    // height.
    int threads = 1;
};

// ---------------------------------------------------------------------------
// Buffer interface. Sample (x, y) of the image is samples[y * stride + x];
// stride 0 means width (rows follow each other). The span must reach the
// last sample of the last row.

// Compresses a caller's samples into the bytes of a complete compressed
// file. 8-bit samples serve depths up to 8, 16-bit samples every depth. A
// sample above 2^bpp-1 is refused ("pixel value out of range in infile").
// With options.check, the trailer states maxval 2^bpp-1.
VORKEN_API std::vector<uint8_t> compress(std::span<const uint8_t> samples, const Geometry& geometry,
                                         const Params& params = {}, std::ptrdiff_t stride = 0,
                                         const Options& options = {});
VORKEN_API std::vector<uint8_t> compress(std::span<const uint16_t> samples, const Geometry& geometry,
                                         const Params& params = {}, std::ptrdiff_t stride = 0,
                                         const Options& options = {});

// The same into a caller's buffer, `out`; returns the file's length. A
// buffer of compressbound() bytes always holds the file; one too small
// fails with "error writting CDF header" (code 3) or "error writting
// compressed pixels to outfile" (code 4), nothing written past its end.
VORKEN_API std::size_t compressinto(std::span<uint8_t> out, std::span<const uint8_t> samples,
                                    const Geometry& geometry, const Params& params = {},
                                    std::ptrdiff_t stride = 0, const Options& options = {});
VORKEN_API std::size_t compressinto(std::span<uint8_t> out, std::span<const uint16_t> samples,
                                    const Geometry& geometry, const Params& params = {},
                                    std::ptrdiff_t stride = 0, const Options& options = {});

// The most bytes a compressed file of this geometry, parameters and options
// can take: the header, maxclen bits a sample rounded up to a byte, the
// trailer with options.check and the band index with options.index. 0 when
// the geometry or maxclen is out of range.
VORKEN_API std::size_t compressbound(const Geometry& geometry, const Params& params = {},
                                     const Options& options = {});

// Decompresses into a caller's buffer and returns the header's contents.
// 8-bit buffers take depths up to 8, 16-bit buffers every depth.
VORKEN_API Info decompress(std::span<const uint8_t> cdf, std::span<uint8_t> samples,
                           std::ptrdiff_t stride = 0, const Options& options = {});
VORKEN_API Info decompress(std::span<const uint8_t> cdf, std::span<uint16_t> samples,
                           std::ptrdiff_t stride = 0, const Options& options = {});

// Decodes a whole file without keeping its samples, and fails as
// decompression would; memory stays a few rows of the width.
VORKEN_API Info verify(std::span<const uint8_t> cdf, const Options& options = {});

// Reads a compressed file's header (its first 16 bytes) and looks for a
// check trailer at its end, without decoding; fails as decompression would
// on a bad header.
VORKEN_API Info info(std::span<const uint8_t> cdf);

// An image that owns its samples, in the type its depth needs: bytes up to
// 8 bits, 16-bit values above. Rows follow each other, top row first.
struct OwnedImage {
    Info info;
    std::variant<std::vector<uint8_t>, std::vector<uint16_t>> samples;
};
VORKEN_API OwnedImage decompressimage(std::span<const uint8_t> cdf, const Options& options = {});

// The predictor and model structure that suit these samples, as `vorken c
// -auto` chooses them from a sample of the top rows: `base` with pred and
// evol replaced. compress() with the result writes the file -auto writes.
// Only the sampled rows are read, and their samples are not checked against
// the depth (compress() does that).
VORKEN_API Params chooseparams(std::span<const uint8_t> samples, const Geometry& geometry,
                               const Params& base = {}, std::ptrdiff_t stride = 0);
VORKEN_API Params chooseparams(std::span<const uint16_t> samples, const Geometry& geometry,
                               const Params& base = {}, std::ptrdiff_t stride = 0);

// ---------------------------------------------------------------------------
// The image record, PGM bytes and named files.

// A greyscale image: height rows of width samples, top row first, each
// sample in 0..2^bpp-1.
struct Image {
    int width = 0;
    int height = 0;
    int bpp = 0;
    std::vector<uint16_t> samples;
};

// Image to the bytes of a complete compressed file.
VORKEN_API std::vector<uint8_t> compress(const Image& image, const Params& params = {});
// Compressed file bytes back to the image.
VORKEN_API Image decompress(std::span<const uint8_t> cdf);

// The same between the bytes of a binary PGM (P5) file and a compressed
// file; with options.check the trailer keeps the PGM's maxval, which
// decompression then writes.
VORKEN_API std::vector<uint8_t> compresspgm(std::span<const uint8_t> pgm, const Params& params = {},
                                            const Options& options = {});
VORKEN_API std::vector<uint8_t> decompresspgm(std::span<const uint8_t> cdf);
VORKEN_API std::vector<uint8_t> decompresspgm(std::span<const uint8_t> cdf, const Options& options);

// The same between named files, as `vorken c` and `vorken d` do.
VORKEN_API void compressfile(const std::string& pgmpath, const std::string& cdfpath, const Params& params = {},
                             const Options& options = {});
VORKEN_API void decompressfile(const std::string& cdfpath, const std::string& pgmpath);
VORKEN_API void decompressfile(const std::string& cdfpath, const std::string& pgmpath, const Options& options);

}  // namespace vorken
