/*
 * Packs a maxval and a sample checksum into a fixed 16-byte block and reads them back, with a CRC
 * over the first 12 bytes guarding the block itself.
 */
#include "formats/trailer.hpp"

#include <algorithm>
#include <cstring>

#include "common/crc32c.hpp"

namespace vorken {

namespace {

void putbe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

uint32_t getbe32(const uint8_t* p) {
    // Widening before the shift keeps a top byte of 0x80 or more out of int's sign bit.
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

constexpr std::size_t COVERED = 12;  // bytes the trailer's own CRC covers

}  // namespace

void encodetrailer(const Trailer& t, uint8_t out[TRAILERSIZE]) {
    std::memcpy(out, TRAILERMAGIC, 4);
    out[4] = TRAILERVERSION;
    out[5] = 0;
    out[6] = static_cast<uint8_t>(t.maxval >> 8);
    out[7] = static_cast<uint8_t>(t.maxval);
    putbe32(out + 8, t.crc);
    // Comes last, since it covers the twelve bytes set above.
    putbe32(out + COVERED, crc32c(0, out, COVERED));
}

std::optional<Trailer> parsetrailer(const uint8_t bytes[TRAILERSIZE]) {
    if (std::memcmp(bytes, TRAILERMAGIC, 4) != 0 || bytes[4] != TRAILERVERSION || bytes[5] != 0 ||
        getbe32(bytes + COVERED) != crc32c(0, bytes, COVERED))
        return std::nullopt;
    Trailer t;
    t.maxval = bytes[6] << 8 | bytes[7];
    t.crc = getbe32(bytes + 8);
    return t;
}

bool damagedtrailer(const uint8_t* after, std::size_t n) {
    if (n == 0 || n > TRAILERSIZE) return false;
    // Three leftover bytes are compared with three of the magic, so a cut inside it still counts.
    return n == TRAILERSIZE || std::memcmp(after, TRAILERMAGIC, std::min<std::size_t>(n, 4)) == 0;
}

}  // namespace vorken
