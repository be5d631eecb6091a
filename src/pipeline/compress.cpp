// Compression on one thread: rows of samples in, CDF bit stream out.
//
// Per row: take the samples, turn them into symbols against the row above,
// code the symbols, and write the row's complete 32-bit words. The partial
// word is carried to the start of the buffer for the next row; after the
// last row only the bytes that hold its bits are written. With two threads
// or more the bands of threaded/bands.cpp write the same stream.
#include <cstring>

#include "coder/rowcoder.hpp"
#include "common/dispatch.hpp"
#include "common/errors.hpp"
#include "decorrelation/predictors.hpp"
#include "pipeline/bandstate.hpp"
#include "pipeline/pipelines.hpp"
#include "pipeline/rowloops.hpp"
#include "pipeline/threaded/bands.hpp"

namespace vorken {

namespace {

template <typename T>
void compressrows(const Geometry& g, const Params& p, bool decoronly, RowSource<T>& source, OutStream& out,
                  BandIndexWriter*& index) {
    const uint32_t width = static_cast<uint32_t>(g.width);
    AlignedRegistry registry;
    const FoldTables folds = makefoldtables<T>(g.bpp);
    const Decorrelation<T> decorrelation(width, g.bpp, p.pred, folds);
    Coder coder(registry, g.bpp, p);
    if (!decoronly) statinit(coder);

    // A row of codewords, at most 31 bits each, and the partial word carried in.
    const detail::PipelineRows<T> rows(registry, 4 * std::size_t{width} + 4, width, source.filerowbytes());
    uint8_t* const compressedrow = rows.compressedrow();
    T* const decorelatedrow = rows.decorelatedrow();
    T* const scratch[2] = {rows.currow(), rows.pervrow()};

    const T* prev = rows.pervrow();  // not read for row 0
    uint32_t context = 0;
    BitSink sink{compressedrow, 0, 0};
    uint64_t written = 0;  // bytes of the stream written
    for (int r = 0; r < g.height; ++r) {
        if (index != nullptr && index->wants(static_cast<uint32_t>(r)))
            index->record(static_cast<uint32_t>(r), takestate(coder, written * 8 + sink.bits, context));
        const T* cur = source.next(scratch[r & 1], rows.filerow());
        detail::checkrange(cur, width, g.bpp);
        decorrelaterow(decorrelation, prev, cur, r, decorelatedrow);

        if (decoronly) {
            const std::size_t n = width * sizeof(T);
            if (out.write(decorelatedrow, n) != n)
                errorexit("error writting decorelated pixels to outfile", EXIT_CODING);
        } else {
            sink.bytes = 0;
            encoderow<T>(coder, context, decorelatedrow, width, sink);
            const auto n = static_cast<std::size_t>(sink.bytes);
            if (out.write(compressedrow, n) != n)
                errorexit("error writting compressed pixels to outfile", EXIT_CODING);
            written += n;
            if (sink.bits != 0) std::memmove(compressedrow, compressedrow + sink.bytes, 4);
        }
        if (width > 0) context = decorelatedrow[0];
        prev = cur;
    }

    if (!decoronly) {
        const std::size_t n = (sink.bits + 7) >> 3;
        if (sink.bits != 0 && out.write(compressedrow, n) != n)
            errorexit("error writting compressed pixels to outfile", EXIT_CODING);
        if (index != nullptr) index->streamended(written + n);
        statfree(coder);
    }
}

// Bands on several threads, or one pass; the same stream either way.
template <typename T>
void compressany(const Geometry& g, const Params& p, bool decoronly, RowSource<T>& source, OutStream& out,
                 int threads, BandIndexWriter* index) {
    if (decoronly) index = nullptr;
    if (threads >= 2 && !decoronly) compressbands(g, p, source, out, threads, index);
    else runrowloop<compressrows<T>>(g, p, decoronly, source, out, index);
}

}  // namespace

void compress8bpp(const Geometry& g, const Params& p, bool decoronly, RowSource<uint8_t>& source,
                  OutStream& out, int threads, BandIndexWriter* index) {
    compressany<uint8_t>(g, p, decoronly, source, out, threads, index);
}
void compressgeneric(const Geometry& g, const Params& p, bool decoronly,
                     RowSource<uint16_t>& source, OutStream& out, int threads, BandIndexWriter* index) {
    compressany<uint16_t>(g, p, decoronly, source, out, threads, index);
}

}  // namespace vorken
