// Compression on several threads: the image in bands of rows, coded at once.
#pragma once

#include <cstdint>

#include "formats/streams.hpp"
#include "pipeline/rowio.hpp"
#include "vorken/vorken.hpp"

namespace vorken {

class BandIndexWriter;

// Compresses the rows of `source` into the stream behind the CDF header in
// `out` on `threads` threads (at least 2), bit for bit the stream that one
// thread writes. The source may be called from any of them, one call at a
// time, in row order. With `index`, as compress8bpp (pipelines.hpp).
void compressbands(const Geometry& g, const Params& p, RowSource<uint8_t>& source, OutStream& out, int threads,
                   BandIndexWriter* index = nullptr);
void compressbands(const Geometry& g, const Params& p, RowSource<uint16_t>& source, OutStream& out, int threads,
                   BandIndexWriter* index = nullptr);

}  // namespace vorken
