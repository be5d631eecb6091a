// The bit stream: codewords most significant bit first, packed into 32-bit
// words that are stored most significant byte first, whatever the host.
//
//   codewords:  |1011|1000|0101|00001011|1010|1010|110|110|
//   words:      [10111000 01010000 10111010 10101101] [10...
//
// The encoder appends to a BitSink; the decoder reads through a BitReader,
// a 64-bit buffer of stream bits whose top 32 are the window codewords are
// decoded from.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "common/platform.hpp"

#if defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

namespace vorken {

// Zero bits above the highest one bit of x; 32 for 0.
inline uint32_t leadingzeros(uint32_t x) { return static_cast<uint32_t>(std::countl_zero(x)); }

inline uint32_t loadbe32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void storebe32(uint8_t* p, uint32_t w) {
    p[0] = static_cast<uint8_t>(w >> 24);
    p[1] = static_cast<uint8_t>(w >> 16);
    p[2] = static_cast<uint8_t>(w >> 8);
    p[3] = static_cast<uint8_t>(w);
}

// The encoder's output: complete words of the current row in buffer[0..bytes),
// then, when bits > 0, the partial word holding `bits` stream bits.
struct BitSink {
    uint8_t* buffer = nullptr;
    int32_t bytes = 0;
    uint32_t bits = 0;
};

inline uint64_t loadbe64(const uint8_t* p) {
#if defined(__wasm_simd128__)
    // WebAssembly has no byte swap: the bytes are loaded into a vector and
    // reversed by one shuffle, where the shifts and ORs below take some twenty
    // instructions. Both halves are reversed, though only the low one is
    // used: engines know that shuffle and run it without a mask, which
    // they would build anew at every load for any other.
    const v128_t v = wasm_v128_load64_zero(p);
    return static_cast<uint64_t>(
        wasm_i64x2_extract_lane(wasm_i8x16_shuffle(v, v, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8), 0));
#else
    return (uint64_t{p[0]} << 56) | (uint64_t{p[1]} << 48) | (uint64_t{p[2]} << 40) | (uint64_t{p[3]} << 32) |
           (uint64_t{p[4]} << 24) | (uint64_t{p[5]} << 16) | (uint64_t{p[6]} << 8) | p[7];
#endif
}

inline void storebe64(uint8_t* p, uint64_t w) {
    storebe32(p, static_cast<uint32_t>(w >> 32));
    storebe32(p + 4, static_cast<uint32_t>(w));
}

// The decoder's view of the stream held in buffer[0..size).
//
//   bits:     the next `valid` stream bits (33..64), the next unread bit at
//             the top. The top 32 are the window a codeword is decoded from;
//             the rest are what is left of the last word fetched.
//   ptr:      offset in buffer of the next word to fetch
//
// Words are fetched whole, in order, as soon as the one before is used up,
// so ptr always stands 4 * floor(p / 32) + 8 bytes past where reading began,
// p being the number of bits consumed. A word that lies (partly) past `size`
// reads as zeros there: the reader never touches memory outside the buffer,
// whatever the stream holds.
struct BitReader {
    uint64_t bits = 0;
    uint32_t valid = 0;
    std::size_t ptr = 0;
    const uint8_t* buffer = nullptr;
    std::size_t size = 0;

    // The word at ptr, zeros past the end. Does not move.
    uint32_t peekword() const {
        if (ptr + 4 <= size) [[likely]]
            return loadbe32(buffer + ptr);
        uint32_t w = 0;
        for (std::size_t i = 0; i < 4; ++i)
            if (ptr + i < size) w |= uint32_t{buffer[ptr + i]} << (24 - 8 * i);
        return w;
    }

    uint32_t fetch() {
        const uint32_t w = peekword();
        ptr += 4;
        return w;
    }

    // Position of the next unread bit, in bits from the start of the buffer
    // (negative when it was fetched before the buffer was last refilled).
    int64_t bitposition() const { return static_cast<int64_t>(ptr) * 8 - valid; }
};

// The decoders' working form of a BitReader within a run of codewords.
//
//   x:  the next 64 stream bits, the next unread bit at the top: more than
//       the reader has fetched, so that every codeword lies within x
//   q:  where the stream bits after x begin, as a bit address: 8 times the
//       address of their byte, plus their place in it
//
// The bits after x are loaded straight from memory at q, before the length
// of the codeword at the top of x is known; moving on is then a shift of x
// and an OR of those bits, with no test whether a word is due. q is both
// the position and the pointer, one register for the loop. What the reader
// has fetched follows from q alone, so the window is turned back into the
// reader's state when the run ends.
//
// Bounded windows see zeros past the buffer's end, as the reader does; the
// others do not look at it and serve only runs that cannot reach it
// (reachesend).
template <bool Bounded>
struct BitWindow {
    uint64_t x;
    uint64_t q;
    const uint8_t* buffer;
    std::size_t size;

    static uint64_t bitaddress(const uint8_t* p) { return static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(p)) * 8; }
    const uint8_t* byteat() const { return reinterpret_cast<const uint8_t*>(static_cast<std::uintptr_t>(q >> 3)); }

    // At least 57 stream bits that follow x, at the top.
    uint64_t after() const {
        const uint8_t* at = byteat();
        uint64_t y;
        if (!Bounded || static_cast<std::size_t>(at - buffer) + 8 <= size) [[likely]] {
            y = loadbe64(at);
        } else {
            const std::size_t from = static_cast<std::size_t>(at - buffer);
            y = 0;
            for (std::size_t i = 0; i < 8; ++i)
                if (from + i < size) y |= uint64_t{buffer[from + i]} << (56 - 8 * i);
        }
        return y << (q & 7);
    }

    // Moves on by len bits, 1 <= len <= 57; y is after() before the move.
    void advance(uint32_t len, uint64_t y) {
        x = (x << len) | (y >> ((0u - len) & 63));
        q += len;
    }
    // The same for len = l + t, where t arrives last: everything that does
    // not need t is done before it, so that each shift waits for t through
    // one operation.
    void advance(uint32_t l, uint32_t t, uint64_t y) {
        const uint32_t early = computedhere(l);
        const uint32_t down = computedhere(0u - early);  // 64 - l, modulo 64
        x = (x << (early + t)) | (y >> ((down - t) & 63));
        q += early + t;
    }
};

// Whether a run of n codewords read from r could come within reach of the
// end of its buffer. The window starts at most 31 bits past 8 * ptr (the
// reader holds at least 33 unread bits), the first n - 1 codewords take it
// at most 31 bits each further, and the bits after it are read 8 bytes at a
// time from there.
inline bool reachesend(const BitReader& r, uint32_t n) {
    return r.ptr > r.size || r.size - r.ptr < 31 * std::size_t{n} / 8 + 8;
}

template <bool Bounded>
BitWindow<Bounded> openwindow(const BitReader& r) {
    BitWindow<Bounded> w{r.bits, BitWindow<Bounded>::bitaddress(r.buffer) + static_cast<uint64_t>(r.ptr) * 8 + 64 - r.valid,
                         r.buffer, r.size};
    // The bits past the fetched ones: the word at ptr, behind the valid bits.
    if (r.valid < 64) w.x |= (uint64_t{r.peekword()} << 32) >> r.valid;
    return w;
}

// The reader's state once the window has moved on from where r stood: the
// words it would have fetched by then, and its bits without the rest of x.
template <bool Bounded>
void closewindow(const BitWindow<Bounded>& w, BitReader& r) {
    // Bits past ptr that x has moved over.
    const uint64_t e = w.q - BitWindow<Bounded>::bitaddress(r.buffer) - static_cast<uint64_t>(r.ptr) * 8;
    r.ptr += 4 * static_cast<std::size_t>(e >> 5);
    r.valid = 64 - static_cast<uint32_t>(e & 31);
    r.bits = w.x & (~uint64_t{0} << (e & 31));
}

// Starts the reader at reader.ptr: fetches the first two words.
inline void initbitreader(BitReader& r) {
    const uint32_t first = r.fetch();
    r.bits = (uint64_t{first} << 32) | r.fetch();
    r.valid = 64;
}

}  // namespace vorken
