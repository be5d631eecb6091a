// vorken: lossless compression of greyscale images of 1 to 16 bits per sample.
//
// The library produces and accepts exactly the files of the command line
// `vorken c|d`. Every function either succeeds or throws vorken::Error, which
// carries the message and the exit code that the command line gives for the
// same input. Nothing is printed and the process is never ended.
//
// Calls are independent: each keeps its coder state to itself, so images may
// be coded in several threads at once.
//
//   vorken::Image img{640, 480, 8, samples};        // samples: width*height values
//   std::vector<uint8_t> cdf = vorken::compress(img);
//   vorken::Image back = vorken::decompress(cdf);  // back.samples == samples
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorken {

// A failure: message() is the text the command line prints after
// "VORKEN Error: ", code() its exit status.
class Error : public std::runtime_error {
public:
    Error(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
    int code() const noexcept { return code_; }
    const char* message() const noexcept { return what(); }

private:
    int code_;
};

// Codec parameters, with the command line's defaults and switches.
struct Params {
    int pred = 8;         // -pred: predictor -1..8
    int evol = 3;         // -evol: model structure 1, 3 or 5
    int trigger = 0;      // -trigger: halving threshold, 0..2000 in steps of 10 (0: default table)
    int maxclen = 26;     // -maxclen: codeword length limit, bpp+1..31
    int wmistart = 0;     // -wm wmistart wmimax wminext: update frequency schedule
    int wmimax = 6;
    int wminext = 2048;   // a power of two, 1..100000000
};

// A greyscale image: height rows of width samples, top row first, each
// sample in 0..2^bpp-1.
struct Image {
    int width = 0;
    int height = 0;
    int bpp = 0;
    std::vector<uint16_t> samples;
};

// Image to the bytes of a complete compressed file.
std::vector<uint8_t> compress(const Image& image, const Params& params = {});
// Compressed file bytes back to the image.
Image decompress(std::span<const uint8_t> cdf);

// The same between the bytes of a binary PGM (P5) file and a compressed file.
std::vector<uint8_t> compresspgm(std::span<const uint8_t> pgm, const Params& params = {});
std::vector<uint8_t> decompresspgm(std::span<const uint8_t> cdf);

// The same between named files, as `vorken c` and `vorken d` do.
void compressfile(const std::string& pgmpath, const std::string& cdfpath, const Params& params = {});
void decompressfile(const std::string& cdfpath, const std::string& pgmpath);

}  // namespace vorken
