/*
 * Writes a band index as big-endian bytes, finds one at the end of an input and reads it back.
 * encodeindex and parseindex walk the same fields in the same order, through helpers that advance
 * a shared cursor, so a change to one layout must be made in the other. Finding an index rests on
 * its footer and magic alone; parseindex checks sizes and checksum before it fills an entry.
 */
#include "formats/bandindex.hpp"

#include <cstring>

#include "common/crc32c.hpp"

namespace vorken {

namespace {

void put16(uint8_t*& p, uint32_t v) {
    *p++ = static_cast<uint8_t>(v >> 8);
    *p++ = static_cast<uint8_t>(v);
}
void put32(uint8_t*& p, uint32_t v) {
    for (int i = 3; i >= 0; --i) *p++ = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t*& p, uint64_t v) {
    put32(p, static_cast<uint32_t>(v >> 32));
    put32(p, static_cast<uint32_t>(v));
}
uint32_t get16(const uint8_t*& p) {
    const uint32_t v = uint32_t{p[0]} << 8 | p[1];
    p += 2;
    return v;
}
uint32_t get32(const uint8_t*& p) {
    const uint32_t v = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    p += 4;
    return v;
}
// The high half is read in a statement of its own: two get32 calls in one expression could run in
// either order and swap the halves.
uint64_t get64(const uint8_t*& p) {
    const uint64_t high = get32(p);
    return high << 32 | get32(p);
}

}  // namespace

// Needs buckets <= INDEXMAXBUCKETS and bpp <= 16, the bounds of an entry's arrays. At bpp 8 with 3
// buckets, E = 20 + 3 * 33 = 119, so two entries give L = 12 + 238 + 12 = 262.
std::vector<uint8_t> encodeindex(const BandIndex& index, int bpp, uint32_t buckets) {
    const std::size_t E = indexentrysize(bpp, buckets);
    const std::size_t L = INDEXHEAD + index.entries.size() * E + INDEXFOOT;
    std::vector<uint8_t> bytes(L);
    uint8_t* p = bytes.data();
    std::memcpy(p, INDEXMAGIC, 4);
    p += 4;
    *p++ = INDEXVERSION;
    *p++ = 0;
    put16(p, static_cast<uint32_t>(index.entries.size()));
    put16(p, index.rows);
    put16(p, static_cast<uint32_t>(E));
    for (const IndexEntry& e : index.entries) {
        put64(p, e.bit);
        put16(p, e.context);
        *p++ = static_cast<uint8_t>(e.wmi);
        *p++ = static_cast<uint8_t>(e.randpos);
        put32(p, e.wmileft);
        put32(p, e.waitleft);
        for (uint32_t b = 0; b < buckets; ++b) {
            *p++ = static_cast<uint8_t>(e.k[b]);
            for (int j = 0; j < bpp; ++j) put32(p, e.counters[b][j]);
        }
    }
    put32(p, static_cast<uint32_t>(L));
    // L must already be written, as the checksum covers it.
    put32(p, crc32c(0, bytes.data(), L - 8));
    std::memcpy(p, INDEXMAGIC, 4);
    return bytes;
}

std::optional<uint64_t> indexlength(std::span<const uint8_t> tail) {
    if (tail.size() < INDEXFOOT) return std::nullopt;
    const uint8_t* foot = tail.data() + tail.size() - INDEXFOOT;
    if (std::memcmp(foot + 8, INDEXMAGIC, 4) != 0) return std::nullopt;
    const uint64_t L = get32(foot);
    if (L < INDEXHEAD + INDEXFOOT) return std::nullopt;
    return L;
}

uint64_t indexat(std::span<const uint8_t> input) {
    // The reader can't fail: the template asks only for offsets it has checked against the input's
    // size.
    return indexat(input.size(), [&](uint64_t at, uint8_t* dst, std::size_t n) {
        std::memcpy(dst, input.data() + at, n);
        return true;
    });
}

std::optional<BandIndex> parseindex(std::span<const uint8_t> bytes, int height, int bpp, uint32_t buckets) {
    const std::size_t L = bytes.size();
    // Comes before any read, so that head and footer lie inside `bytes` and the loops below stay
    // within an entry's arrays.
    if (L < INDEXHEAD + INDEXFOOT || buckets > INDEXMAXBUCKETS || bpp < 1 || bpp > 16) return std::nullopt;
    const uint8_t* p = bytes.data();
    const uint8_t* foot = p + L - INDEXFOOT;
    if (std::memcmp(p, INDEXMAGIC, 4) != 0 || p[4] != INDEXVERSION || p[5] != 0 ||
        std::memcmp(foot + 8, INDEXMAGIC, 4) != 0)
        return std::nullopt;
    p += 6;
    const uint32_t n = get16(p), B = get16(p), E = get16(p);
    const uint8_t* f = foot;
    const uint32_t claimed = get32(f), crc = get32(f);
    // With height 100 and B 25, n = 3 passes (row 75) and n = 4 fails (row 100). A height of zero
    // or less fails for every n. The checksum is computed last, once the cheaper tests have
    // passed.
    if (n == 0 || n > INDEXMAXENTRIES || B == 0 || E != indexentrysize(bpp, buckets) ||
        claimed != L || L != INDEXHEAD + std::size_t{n} * E + INDEXFOOT ||
        uint64_t{n} * B >= static_cast<uint64_t>(height > 0 ? height : 0) || crc != crc32c(0, bytes.data(), L - 8))
        return std::nullopt;
    BandIndex index;
    index.rows = B;
    index.entries.resize(n);
    // No bounds checks are needed here: L matched n * E exactly, so the last read ends at the
    // footer.
    for (IndexEntry& e : index.entries) {
        e.bit = get64(p);
        e.context = get16(p);
        e.wmi = *p++;
        e.randpos = *p++;
        e.wmileft = get32(p);
        e.waitleft = get32(p);
        for (uint32_t b = 0; b < buckets; ++b) {
            e.k[b] = *p++;
            for (int j = 0; j < bpp; ++j) e.counters[b][j] = get32(p);
        }
    }
    return index;
}

}  // namespace vorken
