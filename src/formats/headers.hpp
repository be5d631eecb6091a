// The two file headers: the binary greyscale PGM header ("P5") of images and
// the 16-byte header of compressed files.
//
// Compressed header, 16 bytes:
//
//   offset  size  content
//   0       3     "CDF"
//   3       1     format version, 3
//   4       2     width, big-endian
//   6       2     height, big-endian
//   8       1     bpp
//   9       1     pred, two's complement (-1 is 0xFF)
//   10      1     evol
//   11      1     trigger / 10
//   12      1     maxclen
//   13      1     wmistart
//   14      1     wmimax
//   15      1     n, with wminext = 2^n
#pragma once

#include "common/limits.hpp"
#include "formats/streams.hpp"
#include "vorken/vorken.hpp"

namespace vorken {

inline constexpr int CDFHEADERSIZE = 16;

// Reads "P5", width, height and maxval, with white space and comments
// between them, and what belongs to the header after maxval: one byte, as
// netpbm has it, or the rest of the maxval line where that line ends in a
// carriage return, blanks or a comment (the remaining input size decides
// where both are possible; without one, that fails). Sets width, height
// and bpp (and the maxval itself into `maxval`, when given) and leaves the
// stream at the first sample.
void readpgmheader(InStream& in, Geometry& g, int* maxval = nullptr);

// The P5 images that begin at the read position of `in` and after it, as a
// file of several images holds them one after the other, looked at without
// being read.
struct ImagesAhead {
    int count = 0;         // images whose header is there (the last one may be cut short)
    bool atleast = false;  // there may be more than `count`
};
// Where the stream reaches every byte (a regular file, memory), counts the
// images up to `limit`, each header followed by its samples; elsewhere (a
// pipe) only looks whether another image begins.
ImagesAhead imagesahead(InStream& in, int limit);

// Writes "P5\n<width> <height>\n<maxval>\n", maxval 0 standing for 2^bpp-1.
void writepgmheader(OutStream& out, const Geometry& g, int maxval = 0);

// Reads the 16 bytes into the geometry and the parameters; checks only the
// magic and the version.
void readcdfheader(InStream& in, Geometry& g, Params& p);
void writecdfheader(OutStream& out, const Geometry& g, const Params& p);

}  // namespace vorken
