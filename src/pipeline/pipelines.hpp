// The four row loops that join file input, decorrelation, coding and file
// output. Byte rows serve images of up to 8 bits; 16-bit rows serve every
// depth (and, on request, the shallow ones too). Both write and read the same
// stream.
#pragma once

#include "formats/streams.hpp"
#include "frontend/settings.hpp"

// On x86-64 the row loops are built twice, for the baseline instruction set
// and for x86-64-v3 (BMI2 shifts, LZCNT, AVX2); the loader picks the one the
// processor runs. Everything the loops call is inlined into each copy.
// Sanitizer builds keep the single baseline copy.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__ELF__) && \
    !defined(__SANITIZE_ADDRESS__)
#define VORKEN_DISPATCH __attribute__((target_clones("default", "arch=x86-64-v3"), flatten))
#else
#define VORKEN_DISPATCH
#endif

namespace vorken {

// Compresses the samples that follow the PGM header in `in` into `out`.
void compress8bpp(const Settings& s, InStream& in, OutStream& out);
void compressgeneric(const Settings& s, InStream& in, OutStream& out);
// Decompresses the stream that follows the CDF header in `in` into the
// sample rows of a PGM image in `out`.
void decompress8bpp(const Settings& s, InStream& in, OutStream& out);
void decompressgeneric(const Settings& s, InStream& in, OutStream& out);

// The pipeline that the settings select: generic when bpp > 8 or
// generic8bpp is set.
void runpipeline(const Settings& s, InStream& in, OutStream& out);

// The message for a failed write of this run's output.
const char* writeerrormessage(const Settings& s);

}  // namespace vorken
