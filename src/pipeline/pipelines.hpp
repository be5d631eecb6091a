// The row loops that join decorrelation and coding. Byte rows serve images
// of up to 8 bits; 16-bit rows serve every depth (and, on request, the
// shallow ones too). Both write and read the same stream. Rows come from a
// RowSource and go to a RowSink (rowio.hpp); the compressed bytes go to and
// come from a stream.
#pragma once

#include <cstdint>

#include "formats/streams.hpp"
#include "pipeline/rowio.hpp"
#include "vorken/vorken.hpp"

// Each row loop exists in two copies, one of which runs (common/dispatch.hpp).

namespace vorken {

// Compresses the rows of `source` into the stream behind the CDF header in
// `out`; with `decoronly`, writes the symbol rows instead (bytes, or 16-bit
// values in host order). With two threads or more, bands of rows are coded
// at once (the source may then be called from any of them, one call at a
// time, in row order); the stream is the same.
void compress8bpp(const Geometry& g, const Params& p, bool decoronly, RowSource<uint8_t>& source, OutStream& out,
                  int threads = 1);
void compressgeneric(const Geometry& g, const Params& p, bool decoronly, RowSource<uint16_t>& source,
                     OutStream& out, int threads = 1);
// Decompresses the stream that follows the CDF header in `in` into `sink`.
// With two threads or more, a second thread restores and hands on the rows
// while the next ones decode (the sink is then called from that thread);
// the result is the same. Returns the stream's length in bytes: where its
// last codeword ends, rounded up to a byte (the bytes after it are not read
// as stream).
uint64_t decompress8bpp(const Geometry& g, const Params& p, InStream& in, RowSink<uint8_t>& sink, int threads = 1);
uint64_t decompressgeneric(const Geometry& g, const Params& p, InStream& in, RowSink<uint16_t>& sink,
                           int threads = 1);

// Which row type a run uses: 16-bit rows above 8 bits or on request.
inline bool usesgenericrows(int bpp, bool generic8bpp) { return bpp > 8 || generic8bpp; }

}  // namespace vorken
