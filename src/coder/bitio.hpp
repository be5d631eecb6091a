// The bit stream: codewords most significant bit first, packed into 32-bit
// words that are stored most significant byte first, whatever the host.
//
//   codewords:  |1011|1000|0101|00001011|1010|1010|110|110|
//   words:      [10111000 01010000 10111010 10101101] [10...
//
// The encoder appends to a BitSink; the decoder reads through a BitReader,
// a 32-bit window on the stream with the following word held in reserve.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorken {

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

// The decoder's view of the stream held in buffer[0..size).
//
//   window:   the next 32 stream bits, the next unread bit at the top
//   next:     the stream word after them, of which the low `nextbits` bits
//             have not entered the window yet
//   ptr:      offset in buffer of the next word to fetch
//
// Words are fetched whole, in order, as soon as the one before is used up.
// A word that lies (partly) past `size` reads as zeros there: the reader never
// touches memory outside the buffer, whatever the stream holds.
struct BitReader {
    uint32_t window = 0;
    uint32_t nextbits = 0;
    uint32_t next = 0;
    std::size_t ptr = 0;
    const uint8_t* buffer = nullptr;
    std::size_t size = 0;

    uint32_t fetch() {
        uint32_t w;
        if (ptr + 4 <= size) {
            w = loadbe32(buffer + ptr);
        } else {
            w = 0;
            for (std::size_t i = 0; i < 4; ++i)
                if (ptr + i < size) w |= uint32_t{buffer[ptr + i]} << (24 - 8 * i);
        }
        ptr += 4;
        return w;
    }

    // Moves the window on by len bits, 1 <= len <= 31.
    void advance(uint32_t len) {
        window <<= len;
        if (len <= nextbits) {
            window |= (next >> (nextbits - len)) & ((1u << len) - 1);
            nextbits -= len;
            if (nextbits == 0) {
                next = fetch();
                nextbits = 32;
            }
        } else {
            const uint32_t o = len - nextbits;
            window |= (next & ((1u << nextbits) - 1)) << o;
            next = fetch();
            nextbits = 32 - o;
            window |= next >> nextbits;
        }
    }

    // Position of the next unread bit, in bits from the start of the buffer
    // (negative when it was fetched before the buffer was last refilled).
    int64_t bitposition() const {
        return static_cast<int64_t>(ptr) * 8 - 32 - static_cast<int64_t>(nextbits);
    }
};

// Starts the reader at reader.ptr: fetches the first two words.
inline void initbitreader(BitReader& r) {
    r.window = r.fetch();
    r.next = r.fetch();
    r.nextbits = 32;
}

}  // namespace vorken
