// Limits of the file format and the codec parameters, their check, and the
// bit-length helpers the headers and the validation share.
#pragma once

#include <bit>
#include <cstdint>

#include "vorken/vorken.hpp"

namespace vorken {

inline constexpr int FILEFORMATVERSION = 3;
inline constexpr int VORKENVERSION = 4;

inline constexpr int MINpred = -1, MAXpred = 8;
inline constexpr int MINevol = 0, MAXevol = 5;
inline constexpr int MINtrigger = 0, MAXtrigger = 2000;
inline constexpr int MAXmaxclen = 31;
inline constexpr int MINwmistart = 0, MAXwmimax = 15;
inline constexpr int MINwminext = 1, MAXwminext = 100000000;
inline constexpr int MAXdimension = 30000;
inline constexpr int MAXbpp = 16;

// Bit length of x: 0 for 0, else the position of the highest one bit plus 1.
constexpr int bitlength(uint32_t x) { return std::bit_width(x); }
// 0 for x = 1, otherwise the bit length of x - 1.
constexpr int ceil_log_2(uint32_t x) { return x <= 1 ? 0 : std::bit_width(x - 1); }

// Bytes per sample in a PGM file: one up to 8 bits, two (most significant
// first) above.
constexpr int pgmbytespersample(int bpp) { return bpp > 8 ? 2 : 1; }

// The most bytes a PGM header's text may take, from "P5" to the first
// sample: comments, white space and digits. A header that runs on (an
// endless comment or blanks on a pipe) is refused once it has taken them.
inline constexpr uint64_t MAXPGMHEADERBYTES = uint64_t{1} << 20;

// The most bytes the stream of a complete compressed image of this
// geometry can take: one codeword of at most maxclen bits a sample.
constexpr uint64_t maxstreambytes(const Geometry& g, int maxclen) {
    const uint64_t samples = static_cast<uint64_t>(g.width > 0 ? g.width : 0) *
                             static_cast<uint64_t>(g.height > 0 ? g.height : 0);
    return (samples * static_cast<uint64_t>(maxclen > 0 ? maxclen : 0) + 7) / 8;
}

// Checks an image's geometry and codec parameters against the limits; fails
// (code 1) with the first violated rule, geometry first.
void checkcodecparams(const Geometry& g, const Params& p);

}  // namespace vorken
