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

    // The next 32 stream bits, the next unread bit at the top.
    uint32_t window() const { return static_cast<uint32_t>(bits >> 32); }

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

    // Moves on by len bits, 1 <= len <= 31. Whether a word is fetched
    // depends on the stream and is not predictable, so it is decided
    // without a branch: the next word is always looked at and taken only
    // when the bits in hand have fallen to 32 or fewer.
    // The word is read before the shift, so that the load does not wait for
    // the length of the codeword being decoded.
    void advance(uint32_t len) { advance(len, peekword()); }
    void advance(uint32_t len, uint32_t word) {
        bits <<= len;
        valid -= len;
        const uint64_t take = valid <= 32 ? ~uint64_t{0} : 0;
        bits |= (uint64_t{word} << ((32 - valid) & 63)) & take;
        ptr += take & 4;
        valid += static_cast<uint32_t>(take & 32);
    }

    // Position of the next unread bit, in bits from the start of the buffer
    // (negative when it was fetched before the buffer was last refilled).
    int64_t bitposition() const { return static_cast<int64_t>(ptr) * 8 - valid; }
};

// Starts the reader at reader.ptr: fetches the first two words.
inline void initbitreader(BitReader& r) {
    const uint32_t first = r.fetch();
    r.bits = (uint64_t{first} << 32) | r.fetch();
    r.valid = 64;
}

}  // namespace vorken
