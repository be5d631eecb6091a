// Decompression: CDF bit stream in, PGM sample rows out.
//
// The stream is read through a window of S = max(4 * width + 8, 16384)
// bytes. One row consumes at most 4 * width bytes of it (no codeword is
// longer than 31 bits), so the window is topped up whenever fewer than that
// remain unfetched: the unfetched tail moves to the front and the fetched
// part is read anew.
//
// Once the input has ended, nothing restores that margin. The reader then
// yields zeros past the data, and a row that needed a bit past the end of
// the input means the stream was cut short: the run fails before that row is
// written. A complete stream never needs such a bit, since its last byte is
// the last that holds codeword bits.
#include <algorithm>
#include <cstring>

#include "coder/rowcoder.hpp"
#include "decorrelation/predictors.hpp"
#include "frontend/errors.hpp"
#include "pipeline/pipelines.hpp"

namespace vorken {

namespace {

// The input window and how much of it holds data.
struct StreamWindow {
    InStream& in;
    uint8_t* buffer;
    std::size_t size;        // S
    std::size_t datalen = 0;  // bytes of input data from the buffer's start
    bool ended = false;       // the input has ended; no more reads

    // Reads into buffer[at..size); a short read ends the input. The bytes
    // after the data are cleared, so that what a damaged stream decodes to
    // does not depend on stale memory.
    void fill(std::size_t at) {
        const std::size_t want = size - at;
        const std::size_t got = in.read(buffer + at, want);
        datalen = at + got;
        if (got < want) {
            ended = true;
            std::memset(buffer + datalen, 0, size - datalen);
        }
    }

    // Bytes the reader has fetched, counting only words that hold data.
    std::size_t fetched(const BitReader& r) const {
        if (!ended) return r.ptr;
        return std::min(r.ptr, (datalen + 3) & ~std::size_t{3});
    }
};

template <typename T>
void decompressrows(const Geometry& g, const Params& p, InStream& in, RowSink<T>& out) {
    constexpr bool bytepath = sizeof(T) == 1;
    const uint32_t width = static_cast<uint32_t>(g.width);
    const std::size_t S = std::max<std::size_t>(4 * std::size_t{width} + 8, 16384);
    AlignedRegistry registry;
    FoldTables folds;
    if constexpr (bytepath) makeunfoldtable(folds, g.bpp);

    const detail::PipelineRows<T> rows(registry, S, width, out.filerowbytes());
    uint8_t* const compressedrow = rows.compressedrow();
    T* const decorelatedrow = rows.decorelatedrow();
    T* const scratch[2] = {rows.currow(), rows.pervrow()};

    StreamWindow window{in, compressedrow, S};
    window.fill(0);
    Coder coder(registry, g.bpp, p);
    BitReader reader;
    reader.buffer = compressedrow;
    reader.size = S;
    reader.ptr = 0;
    statinitdecompress(coder, reader);

    const std::size_t margin = 4 * std::size_t{width};
    const T* prev = rows.pervrow();  // not read for row 0
    uint32_t context = 0;
    for (int r = 0; r < g.height; ++r) {
        T* cur = out.target(scratch[r & 1]);
        // Decoding restores the samples as it goes; a row that fails a check
        // below is not handed on. Empty rows (a hand-made header) decode to
        // nothing and have no samples to look at.
        const int status = width == 0 ? 0
                                      : withrowrestorer(prev, cur, r, g.bpp, p.pred, folds, [&](auto restorer) {
                                            return decoderow<T>(coder, context, decorelatedrow, width, reader,
                                                                restorer);
                                        });
        if (status != 0) errorexit("error decompressing (statdecompressrow())", EXIT_CODING);
        const std::size_t F = window.fetched(reader);
        if (F > S) errorexit("error decompressing image", EXIT_CODING);
        if (window.ended && reader.bitposition() > static_cast<int64_t>(window.datalen) * 8)
            errorexit("error decompressing image", EXIT_CODING);
        if (S - F < margin && !window.ended) {
            std::memmove(compressedrow, compressedrow + F, S - F);
            reader.ptr = 0;
            window.fill(S - F);
        }
        if (width > 0) context = decorelatedrow[0];
        out.put(cur, rows.filerow());
        prev = cur;
    }
    statfree(coder);
}

}  // namespace

VORKEN_DISPATCH void decompress8bpp(const Geometry& g, const Params& p, InStream& in, RowSink<uint8_t>& sink) {
    decompressrows<uint8_t>(g, p, in, sink);
}
VORKEN_DISPATCH void decompressgeneric(const Geometry& g, const Params& p, InStream& in, RowSink<uint16_t>& sink) {
    decompressrows<uint16_t>(g, p, in, sink);
}

}  // namespace vorken
