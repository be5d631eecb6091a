// The stream side of decompression: the input window, the bit reader and
// the coder, taken one row of symbols at a time, from the stream's start or
// from a state a band index gives (formats/bandindex.hpp).
//
// The stream is read through a window of S bytes, at least 4 * width + 8.
// One row consumes at most 4 * width bytes of it (no codeword is longer
// than 31 bits), so the window is topped up whenever fewer than that remain
// unfetched: the unfetched tail moves to the front and the fetched part is
// read anew. Once the input has ended, nothing restores that margin. The
// reader then yields zeros past the data, and a row that needed a bit past
// the end of the input means the stream was cut short: the row fails. A
// complete stream never needs such a bit, since its last byte is the last
// that holds codeword bits. Which rows the window holds never changes what
// is decoded, nor where a damaged stream fails.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "coder/bilevel.hpp"
#include "coder/rowcoder.hpp"
#include "common/dispatch.hpp"
#include "common/errors.hpp"
#include "formats/bandindex.hpp"
#include "formats/streams.hpp"
#include "pipeline/bandstate.hpp"

namespace vorken {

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
    // From the stream's start, which `in` stands at.
    RowDecoder(AlignedRegistry& registry, const Geometry& g, const Params& p, InStream& in, uint8_t* buffer,
               std::size_t S)
        : window_{in, buffer, S}, coder_(registry, g.bpp, p), width_(static_cast<uint32_t>(g.width)) {
        window_.fill(0);
        reader_.buffer = buffer;
        reader_.size = S;
        reader_.ptr = 0;
        statinitdecompress(coder_, reader_);
    }
    // From the state `start` (startable), where the stream's word that holds
    // its bit begins: `in` stands at byte 4 * (start.bit / 32) of the stream.
    RowDecoder(AlignedRegistry& registry, const Geometry& g, const Params& p, InStream& in, uint8_t* buffer,
               std::size_t S, const IndexEntry& start)
        : RowDecoder(registry, g, p, in, buffer, S) {
        if (const auto skip = static_cast<uint32_t>(start.bit % 32); skip > 0) {
            BitWindow<true> win = openwindow<true>(reader_);
            win.advance(skip, win.after());
            closewindow(win, reader_);
        }
        dropped_ = 4 * (start.bit / 32);
        setstate(coder_, start);
        context_ = start.context;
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

    // Bits of the stream decoded so far, and the bytes that hold them.
    uint64_t streambits() const { return static_cast<uint64_t>(static_cast<int64_t>(dropped_) * 8 + reader_.bitposition()); }
    uint64_t streambytes() const { return (streambits() + 7) / 8; }

    // The state where the next row begins, as an index entry holds it.
    IndexEntry state() const { return takestate(coder_, streambits(), context_); }
    const Coder& coder() const { return coder_; }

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

}  // namespace vorken
