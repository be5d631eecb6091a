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

#include "coder/bilevel.hpp"
#include "coder/rowcoder.hpp"
#include "common/dispatch.hpp"
#include "common/errors.hpp"
#include "decorrelation/bilevel.hpp"
#include "decorrelation/predictors.hpp"
#include "pipeline/pipelines.hpp"
#include "pipeline/rowloops.hpp"
#include "pipeline/threaded/restorer.hpp"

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

// The stream side of decompression: the input window, the reader and the
// coder, taken one row of symbols at a time.
template <typename T>
class RowDecoder {
public:
    RowDecoder(AlignedRegistry& registry, const Geometry& g, const Params& p, InStream& in, uint8_t* buffer,
               std::size_t S)
        : window_{in, buffer, S}, coder_(registry, g.bpp, p), width_(static_cast<uint32_t>(g.width)) {
        window_.fill(0);
        reader_.buffer = buffer;
        reader_.size = S;
        reader_.ptr = 0;
        statinitdecompress(coder_, reader_);
    }
    ~RowDecoder() { statfree(coder_); }

    // Decodes the next row into `symbols`, each symbol also handed to
    // sink.put(column, symbol). Fails, before the row could be used, when
    // the stream is damaged or cut short.
    template <typename Sink>
    void next(T* symbols, Sink&& sink) {
        // The loop of each run is a function of its own: inlined into the
        // row loop, it would keep its state in memory.
        style_.runsymbols = style_.updates = style_.farupdates = 0;
        if (decoderow<T>(coder_, context_, symbols, width_, reader_, sink, OutOfLine{}, &style_) != 0)
            errorexit("error decompressing (statdecompressrow())", EXIT_CODING);
        rowdone();
        context_ = symbols[0];
        // Runs of zeros are looked for in the next row when they held a
        // sixth of this row's samples or more, and tried in every 32nd row.
        style_.zeroruns = ++rows_ % 32 == 0 || (style_.zeroruns && 6 * std::size_t{style_.runsymbols} >= width_);
        // Contexts are taken as near when fewer than one in sixteen of the
        // symbols at update points came from the coarse map.
        if (style_.updates > 0) style_.nearcontexts = 16 * style_.farupdates < style_.updates;
    }

    // The same for a 1-bit image, its symbols as bits (coder/bilevel.hpp).
    void nextbilevel(uint64_t* words) {
        decodebilevelrow(coder_, context_, words, width_, reader_);
        rowdone();
        context_ = bilevelbit(words, 0);
    }

    // Bytes of the stream decoded so far, the last one partly.
    uint64_t streambytes() const {
        return static_cast<uint64_t>(static_cast<int64_t>(dropped_) * 8 + reader_.bitposition() + 7) / 8;
    }

private:
    // After a row: fails when the reader has gone past the input, and tops
    // the window up.
    void rowdone() {
        const std::size_t F = window_.fetched(reader_);
        const std::size_t S = window_.size;
        if (F > S) errorexit("error decompressing image", EXIT_CODING);
        if (window_.ended && reader_.bitposition() > static_cast<int64_t>(window_.datalen) * 8)
            errorexit("error decompressing image", EXIT_CODING);
        if (S - F < 4 * std::size_t{width_} && !window_.ended) {
            std::memmove(window_.buffer, window_.buffer + F, S - F);
            dropped_ += F;
            reader_.ptr = 0;
            window_.fill(S - F);
        }
    }

    StreamWindow window_;
    Coder coder_;
    BitReader reader_;
    uint32_t width_;
    uint32_t context_ = 0;
    uint64_t dropped_ = 0;  // bytes moved out of the window
    DecodeStyle style_;
    uint32_t rows_ = 0;
};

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

template <typename T>
void decompressrows(const Geometry& g, const Params& p, InStream& in, RowSink<T>& out, int threads,
                    uint64_t& streambytes) {
    const uint32_t width = static_cast<uint32_t>(g.width);
    const std::size_t S = std::max<std::size_t>(4 * std::size_t{width} + 8, 16384);
    AlignedRegistry registry;
    const FoldTables folds = makefoldtables<T>(g.bpp);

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

uint64_t decompress8bpp(const Geometry& g, const Params& p, InStream& in, RowSink<uint8_t>& sink, int threads) {
    uint64_t streambytes = 0;
    runrowloop<decompressrows<uint8_t>>(g, p, in, sink, threads, streambytes);
    return streambytes;
}
uint64_t decompressgeneric(const Geometry& g, const Params& p, InStream& in, RowSink<uint16_t>& sink,
                           int threads) {
    uint64_t streambytes = 0;
    runrowloop<decompressrows<uint16_t>>(g, p, in, sink, threads, streambytes);
    return streambytes;
}

}  // namespace vorken
