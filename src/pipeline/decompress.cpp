// Decompression: CDF bit stream in, PGM sample rows out. The stream side,
// its window (decodewindow) and how a cut stream fails, is the RowDecoder
// (rowdecoder.hpp); here the rows are restored on one thread, a word at a
// time for 1-bit images, or handed to the threaded decoders.
#include <algorithm>
#include <cstring>

#include "coder/bilevel.hpp"
#include "coder/rowcoder.hpp"
#include "common/dispatch.hpp"
#include "common/errors.hpp"
#include "decorrelation/bilevel.hpp"
#include "decorrelation/predictors.hpp"
#include "pipeline/pipelines.hpp"
#include "pipeline/rowdecoder.hpp"
#include "pipeline/rowloops.hpp"
#include "pipeline/threaded/indexed.hpp"
#include "pipeline/threaded/restorer.hpp"

namespace vorken {

namespace {

// One thread: each row is restored in the loop that decodes it.
template <typename T>
void decodeandrestore(const Restoring<T>& r, RowDecoder<T>& decoder) {
    T* const scratch[2] = {r.rows.currow(), r.rows.pervrow()};
    const T* prev = r.rows.pervrow();  // not read for row 0
    for (uint32_t row = 0; row < r.height; ++row) {
        T* cur = r.out.target(scratch[row & 1]);
        // A row that fails is not handed on. Empty rows have no samples to
        // restore from.
        if (r.decorrelation.width > 0)
            withrowrestorer(r.decorrelation, prev, cur, static_cast<int>(row), r.room,
                            [&](auto restorer) { decoder.next(r.rows.decorelatedrow(), restorer); });
        r.out.put(cur, r.rows.filerow());
        prev = cur;
    }
}

// 1-bit images: each row decoded into words of bits and restored there, 64
// samples at a time, on one thread (which outruns any handing on of rows).
template <typename T>
void decodebilevel(const Restoring<T>& r, RowDecoder<T>& decoder, uint64_t* words) {
    const uint32_t width = r.decorrelation.width;
    const uint32_t n = bilevelwords(width);
    uint64_t* const bits[2] = {words, words + n};
    std::memset(words, 0, 2 * n * sizeof(uint64_t));  // the top row reads nothing above
    T* const scratch[2] = {r.rows.currow(), r.rows.pervrow()};
    const int pred = r.decorrelation.pred;
    const BilevelPredictor top = makebilevelpredictor(0, pred), below = makebilevelpredictor(1, pred);
    for (uint32_t row = 0; row < r.height; ++row) {
        uint64_t* cur = bits[row & 1];
        decoder.nextbilevel(cur);
        restorebilevelrow(bits[(row + 1) & 1], cur, n, row == 0 ? top : below);
        T* samples = r.out.target(scratch[row & 1]);
        expandbilevelrow(cur, width, samples);
        r.out.put(samples, r.rows.filerow());
    }
}

// Several threads on a stream with a band index: the bands at once
// (threaded/indexed.hpp). Returns the stream's bytes.
template <typename T>
uint64_t decodeindexed(const Geometry& g, const Params& p, const Decorrelation<T>& d, const IndexedStream& s,
                       RowSink<T>& out, int threads) {
    IndexedDecoder<T> decoder(g, p, d, *s.index, *s.in, s.length, out, threads);
    struct Report {
        IndexedDecoder<T>& decoder;
        IndexUse* use;
        ~Report() {
            if (use != nullptr) *use = decoder.use();
        }
    } report{decoder, s.use};
    return decoder.run();
}

template <typename T>
void decompressrows(const Geometry& g, const Params& p, InStream& in, RowSink<T>& out, int threads,
                    const IndexedStream*& indexed, uint64_t& streambytes) {
    const uint32_t width = static_cast<uint32_t>(g.width);
    const std::size_t S = decodewindow(width);
    AlignedRegistry registry;
    const FoldTables folds = makefoldtables<T>(g.bpp);

    if (indexed != nullptr && indexed->index != nullptr && threads >= 2 && g.bpp > 1 && width > 0 &&
        g.height >= 2) {
        if (IndexedDecoder<T>::bandslots(g, *indexed->index, threads) > 0) {
            const Decorrelation<T> decorrelation(width, g.bpp, p.pred, folds);
            streambytes = decodeindexed(g, p, decorrelation, *indexed, out, threads);
            return;
        }
        if (indexed->use != nullptr) indexed->use->toolong = true;  // decoded on one thread below
    }
    const detail::PipelineRows<T> rows(registry, S, width, out.filerowbytes());
    RowDecoder<T> decoder(registry, g, p, in, rows.compressedrow(), S);
    // The restorer's room: the terms of the row above, then the restored row.
    const AlignedBlock room = detail::takeblock(registry, restoreroomsize(width) * sizeof(int32_t),
                                                "error decorelatedrow buffer allocation");
    const Restoring<T> restoring{Decorrelation<T>(width, g.bpp, p.pred, folds), static_cast<uint32_t>(g.height),
                                 rows, room.get<int32_t>(), out};
    preparerestoreroom(restoring.room, restoring.decorrelation);
    if (g.bpp == 1 && width > 0) {
        const AlignedBlock words = detail::takeblock(registry, 2 * std::size_t{bilevelwords(width)} * sizeof(uint64_t),
                                                     "error decorelatedrow buffer allocation");
        decodebilevel(restoring, decoder, words.get<uint64_t>());
        streambytes = decoder.streambytes();
        return;
    }
    if (threads < 2 || g.height < 2 || width == 0) {
        decodeandrestore(restoring, decoder);
        streambytes = decoder.streambytes();
        return;
    }
    // Batches of about 32 KB, four of them in the ring.
    const std::size_t rowbytes = std::size_t{width} * sizeof(T);
    const auto batch = static_cast<uint32_t>(std::clamp<std::size_t>(32768 / rowbytes, 1, 64));
    const uint32_t ringrows = 4 * batch;
    const AlignedBlock ring =
        detail::takeblock(registry, ringrows * rowbytes, "error decorelatedrow buffer allocation");
    decodewithrestorer(restoring, decoder, RowRing<T>{ring.get<T>(), ringrows, batch});
    streambytes = decoder.streambytes();
}

}  // namespace

uint64_t decompress8bpp(const Geometry& g, const Params& p, InStream& in, RowSink<uint8_t>& sink, int threads,
                        const IndexedStream* indexed) {
    uint64_t streambytes = 0;
    runrowloop<decompressrows<uint8_t>>(g, p, in, sink, threads, indexed, streambytes);
    return streambytes;
}
uint64_t decompressgeneric(const Geometry& g, const Params& p, InStream& in, RowSink<uint16_t>& sink,
                           int threads, const IndexedStream* indexed) {
    uint64_t streambytes = 0;
    runrowloop<decompressrows<uint16_t>>(g, p, in, sink, threads, indexed, streambytes);
    return streambytes;
}

}  // namespace vorken
