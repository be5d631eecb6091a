#include "pipeline/checksum.hpp"

#include <array>
#include <bit>
#include <cstring>

#if VORKEN_ROWLOOPS_V3
#include <nmmintrin.h>
#endif

namespace vorken {

namespace {

constexpr uint32_t POLYNOMIAL = 0x82F63B78;  // 0x1EDC6F41, bit-reversed

// table[0] is the byte-at-a-time table; table[k][b] is the CRC step of byte
// b followed by k zero bytes, so that eight table look-ups take a whole
// 64-bit word.
constexpr std::array<std::array<uint32_t, 256>, 8> maketables() {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t c = b;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ POLYNOMIAL : c >> 1;
        t[0][b] = c;
    }
    for (std::size_t k = 1; k < 8; ++k)
        for (std::size_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
    return t;
}

constexpr auto tables = maketables();

// Eight bytes, the first of them in the low byte.
inline uint64_t loadle64(const uint8_t* p) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
    return x;
}

// Four 16-bit samples from memory as the eight bytes of their PGM form,
// most significant byte of each first (the first byte again in the low
// byte). On a big-endian host memory already holds them so.
inline uint64_t loadsamples16(const uint8_t* p) {
    const uint64_t x = loadle64(p);
    if constexpr (std::endian::native == std::endian::big) return x;
    return ((x & 0x00FF00FF00FF00FFu) << 8) | ((x >> 8) & 0x00FF00FF00FF00FFu);
}

inline uint32_t tablebyte(uint32_t crc, uint8_t b) { return tables[0][(crc ^ b) & 0xFF] ^ (crc >> 8); }

inline uint32_t tableword(uint32_t crc, uint64_t x) {
    x ^= crc;
    return tables[7][x & 0xFF] ^ tables[6][(x >> 8) & 0xFF] ^ tables[5][(x >> 16) & 0xFF] ^
           tables[4][(x >> 24) & 0xFF] ^ tables[3][(x >> 32) & 0xFF] ^ tables[2][(x >> 40) & 0xFF] ^
           tables[1][(x >> 48) & 0xFF] ^ tables[0][x >> 56];
}

// The raw register (not complemented) over n bytes, or over n 16-bit
// samples in their PGM byte order.
uint32_t tablebytes(uint32_t crc, const uint8_t* p, std::size_t n) {
    for (; n >= 8; n -= 8, p += 8) crc = tableword(crc, loadle64(p));
    for (; n > 0; --n) crc = tablebyte(crc, *p++);
    return crc;
}

uint32_t tablesamples16(uint32_t crc, const uint16_t* s, std::size_t n) {
    const auto* p = reinterpret_cast<const uint8_t*>(s);
    for (; n >= 4; n -= 4, p += 8) crc = tableword(crc, loadsamples16(p));
    for (const uint16_t* rest = reinterpret_cast<const uint16_t*>(p); n > 0; --n, ++rest) {
        crc = tablebyte(crc, static_cast<uint8_t>(*rest >> 8));
        crc = tablebyte(crc, static_cast<uint8_t>(*rest));
    }
    return crc;
}

#if VORKEN_ROWLOOPS_V3
// The crc32 instruction computes exactly this register step: eight bytes,
// the first in the low byte, or one byte.
__attribute__((target("sse4.2"))) uint32_t hardwarebytes(uint32_t crc, const uint8_t* p, std::size_t n) {
    uint64_t c = crc;
    for (; n >= 8; n -= 8, p += 8) c = _mm_crc32_u64(c, loadle64(p));
    auto c32 = static_cast<uint32_t>(c);
    for (; n > 0; --n) c32 = _mm_crc32_u8(c32, *p++);
    return c32;
}

__attribute__((target("sse4.2"))) uint32_t hardwaresamples16(uint32_t crc, const uint16_t* s, std::size_t n) {
    const auto* p = reinterpret_cast<const uint8_t*>(s);
    uint64_t c = crc;
    for (; n >= 4; n -= 4, p += 8) c = _mm_crc32_u64(c, loadsamples16(p));
    auto c32 = static_cast<uint32_t>(c);
    for (const uint16_t* rest = reinterpret_cast<const uint16_t*>(p); n > 0; --n, ++rest) {
        c32 = _mm_crc32_u8(c32, static_cast<uint8_t>(*rest >> 8));
        c32 = _mm_crc32_u8(c32, static_cast<uint8_t>(*rest));
    }
    return c32;
}
#endif

bool hardware(RowLoops copy) { return VORKEN_ROWLOOPS_V3 && copy == RowLoops::v3 && rowloopsavailable(copy); }

uint32_t registerbytes(RowLoops copy, uint32_t crc, const uint8_t* p, std::size_t n) {
#if VORKEN_ROWLOOPS_V3
    if (hardware(copy)) return hardwarebytes(crc, p, n);
#endif
    (void)copy;
    return tablebytes(crc, p, n);
}

uint32_t registersamples16(RowLoops copy, uint32_t crc, const uint16_t* s, std::size_t n) {
#if VORKEN_ROWLOOPS_V3
    if (hardware(copy)) return hardwaresamples16(crc, s, n);
#endif
    (void)copy;
    return tablesamples16(crc, s, n);
}

// 16-bit samples of one byte each, narrowed a block at a time.
uint32_t registernarrow(RowLoops copy, uint32_t crc, const uint16_t* s, std::size_t n) {
    uint8_t block[512];
    while (n > 0) {
        const std::size_t m = n < sizeof block ? n : sizeof block;
        for (std::size_t i = 0; i < m; ++i) block[i] = static_cast<uint8_t>(s[i]);
        crc = registerbytes(copy, crc, block, m);
        s += m;
        n -= m;
    }
    return crc;
}

}  // namespace

uint32_t crc32c(RowLoops copy, uint32_t crc, const uint8_t* data, std::size_t n) {
    return ~registerbytes(copy, ~crc, data, n);
}

uint32_t crc32csamples(RowLoops copy, uint32_t crc, const uint16_t* samples, std::size_t n, int bytespersample) {
    if (bytespersample == 1) return ~registernarrow(copy, ~crc, samples, n);
    return ~registersamples16(copy, ~crc, samples, n);
}

uint32_t crc32c(uint32_t crc, const uint8_t* data, std::size_t n) { return crc32c(rowloopsinuse(), crc, data, n); }

uint32_t crc32csamples(uint32_t crc, const uint8_t* samples, std::size_t n, int) {
    return crc32c(rowloopsinuse(), crc, samples, n);
}

uint32_t crc32csamples(uint32_t crc, const uint16_t* samples, std::size_t n, int bytespersample) {
    return crc32csamples(rowloopsinuse(), crc, samples, n, bytespersample);
}

}  // namespace vorken
