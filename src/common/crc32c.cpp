#include "common/crc32c.hpp"

#include <array>
#include <bit>
#include <cstring>

#if VORKEN_ROWLOOPS_V3
#include <immintrin.h>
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
// The register is linear in what it started from: running it over LANE
// bytes from r gives shift(r) ^ (the register over them from 0), where
// shift(r) is the run from r over LANE zero bytes. So three lanes of LANE
// bytes each are run at once from r, 0 and 0, and joined as
// shift(shift(a) ^ b) ^ c; the crc32 instruction takes three cycles for a
// step but starts one each cycle, so the three chains run in the time of
// one. shift() is a linear map, looked up a byte at a time.
constexpr std::size_t LANE = 256;

constexpr std::array<std::array<uint32_t, 256>, 4> makeshift() {
    std::array<std::array<uint32_t, 256>, 4> t{};
    for (std::size_t j = 0; j < 4; ++j)
        for (uint32_t v = 0; v < 256; ++v) {
            uint32_t x = v << (8 * j);
            for (std::size_t k = 0; k < LANE; ++k) x = tables[0][x & 0xFF] ^ (x >> 8);
            t[j][v] = x;
        }
    return t;
}

constexpr auto shifttables = makeshift();

inline uint32_t shiftlane(uint32_t x) {
    return shifttables[0][x & 0xFF] ^ shifttables[1][(x >> 8) & 0xFF] ^ shifttables[2][(x >> 16) & 0xFF] ^
           shifttables[3][x >> 24];
}

// The crc32 instruction computes exactly the register step of eight bytes,
// the first in the low byte (`load` gives them), or of one byte.
template <typename Load>
__attribute__((target("sse4.2"), always_inline)) inline uint64_t hardwarewords(uint32_t crc, const uint8_t*& p,
                                                                                std::size_t& words, Load load) {
    constexpr std::size_t lanewords = LANE / 8;
    uint64_t c = crc;
    for (; words >= 3 * lanewords; words -= 3 * lanewords, p += 3 * LANE) {
        uint64_t a = c, b = 0, d = 0;
        for (std::size_t i = 0; i < lanewords; ++i) {
            a = _mm_crc32_u64(a, load(p + 8 * i));
            b = _mm_crc32_u64(b, load(p + LANE + 8 * i));
            d = _mm_crc32_u64(d, load(p + 2 * LANE + 8 * i));
        }
        c = shiftlane(shiftlane(static_cast<uint32_t>(a)) ^ static_cast<uint32_t>(b)) ^ static_cast<uint32_t>(d);
    }
    for (; words > 0; --words, p += 8) c = _mm_crc32_u64(c, load(p));
    return c;
}

// Carry-less multiplication folds a long block faster still. The block is
// taken as a polynomial, 16 bytes at a time; 16 bytes `lo, hi` at D bits
// before the rest are worth lo * (x^(D+63) mod P) + hi * (x^(D-1) mod P)
// there (in the reflected bit order, in which a product of 64-bit halves
// lands in the 127 bits of a 16-byte block), so four accumulators 64 bytes
// apart are folded forward until one block of 16 bytes is left: a message
// with the same register from 0, which the crc32 instruction finishes.
constexpr uint64_t foldconstant(int exponent) {
    uint64_t r = 1;  // x^exponent mod P, unreflected
    for (int i = 0; i < exponent; ++i) {
        r <<= 1;
        if (r >> 32) r ^= 0x11EDC6F41u;
    }
    uint64_t k = 0;  // bit d to bit 63 - d
    for (int d = 0; d < 32; ++d) k |= ((r >> d) & 1) << (63 - d);
    return k;
}

template <int D>
__attribute__((target("sse4.2,pclmul"), always_inline)) inline __m128i foldby(__m128i x, __m128i onto) {
    const __m128i k = _mm_set_epi64x(static_cast<long long>(foldconstant(D - 1)),
                                     static_cast<long long>(foldconstant(D + 63)));
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), onto);
}

// Sixteen bytes, or eight 16-bit samples in their PGM byte order.
template <bool swap>
__attribute__((target("sse4.2,pclmul"), always_inline)) inline __m128i load16(const uint8_t* q) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    if constexpr (!swap || std::endian::native == std::endian::big) return v;
    return _mm_shuffle_epi8(v, _mm_set_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1));
}

// The raw register over n >= 64 bytes from p, 16-bit samples turned to
// their PGM byte order first when `swap`.
template <bool swap>
__attribute__((target("sse4.2,pclmul"))) uint32_t foldedblocks(uint32_t crc, const uint8_t* p, std::size_t n) {
    __m128i a0 = _mm_xor_si128(load16<swap>(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i a1 = load16<swap>(p + 16), a2 = load16<swap>(p + 32), a3 = load16<swap>(p + 48);
    std::size_t done = 64;
    for (; done + 64 <= n; done += 64) {
        a0 = foldby<512>(a0, load16<swap>(p + done));
        a1 = foldby<512>(a1, load16<swap>(p + done + 16));
        a2 = foldby<512>(a2, load16<swap>(p + done + 32));
        a3 = foldby<512>(a3, load16<swap>(p + done + 48));
    }
    const __m128i x = foldby<128>(foldby<128>(foldby<128>(a0, a1), a2), a3);
    uint64_t c = _mm_crc32_u64(0, static_cast<uint64_t>(_mm_cvtsi128_si64(x)));
    c = _mm_crc32_u64(c, static_cast<uint64_t>(_mm_extract_epi64(x, 1)));
    std::size_t words = (n - done) / 8;
    p += done;
    if constexpr (swap) return static_cast<uint32_t>(hardwarewords(static_cast<uint32_t>(c), p, words, [](const uint8_t* q) { return loadsamples16(q); }));
    else return static_cast<uint32_t>(hardwarewords(static_cast<uint32_t>(c), p, words, [](const uint8_t* q) { return loadle64(q); }));
}

bool processorhasclmul() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul");
}

__attribute__((target("sse4.2"))) uint32_t hardwarebytes(uint32_t crc, const uint8_t* p, std::size_t n) {
    static const bool clmul = processorhasclmul();
    if (clmul && n >= 64) {
        crc = foldedblocks<false>(crc, p, n & ~std::size_t{7});
        p += n & ~std::size_t{7};
        n &= 7;
    }
    std::size_t words = n / 8;
    auto c32 = static_cast<uint32_t>(hardwarewords(crc, p, words, [](const uint8_t* q) { return loadle64(q); }));
    for (n %= 8; n > 0; --n) c32 = _mm_crc32_u8(c32, *p++);
    return c32;
}

__attribute__((target("sse4.2"))) uint32_t hardwaresamples16(uint32_t crc, const uint16_t* s, std::size_t n) {
    static const bool clmul = processorhasclmul();
    const auto* p = reinterpret_cast<const uint8_t*>(s);
    if (clmul && n >= 32) {
        crc = foldedblocks<true>(crc, p, 2 * (n & ~std::size_t{3}));
        p += 2 * (n & ~std::size_t{3});
        n &= 3;
    }
    std::size_t words = n / 4;
    auto c32 =
        static_cast<uint32_t>(hardwarewords(crc, p, words, [](const uint8_t* q) { return loadsamples16(q); }));
    for (const uint16_t* rest = reinterpret_cast<const uint16_t*>(p); n % 4 > 0; --n, ++rest) {
        c32 = _mm_crc32_u8(c32, static_cast<uint8_t>(*rest >> 8));
        c32 = _mm_crc32_u8(c32, static_cast<uint8_t>(*rest));
    }
    return c32;
}
#endif

#if VORKEN_ROWLOOPS_V3
bool hardware(RowLoops copy) { return copy == RowLoops::v3 && rowloopsavailable(copy); }
#endif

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
