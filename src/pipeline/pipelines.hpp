// The four row loops that join file input, decorrelation, coding and file
// output. Byte rows serve images of up to 8 bits; 16-bit rows serve every
// depth (and, on request, the shallow ones too). Both write and read the same
// stream.
#pragma once

#include "formats/streams.hpp"
#include "frontend/settings.hpp"

// Each row loop exists in two copies, one of which runs (pipeline/dispatch.hpp).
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
