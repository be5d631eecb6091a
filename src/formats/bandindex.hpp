// The band index that `vorken c -index` appends after the stream (and after
// the check trailer, when there is one): for evenly spaced rows, where the
// row's codewords begin and the decoder's whole state there, so that bands
// of rows can be decoded on several threads at once (docs/format.md,
// section 10).
//
//   offset     size   content
//   0          4      "CDFi"
//   4          1      index version, 1
//   5          1      0 (reserved)
//   6          2      n, the entries (1..127)
//   8          2      B, rows per band (1..): entry j describes row j * B
//   10         2      E, bytes per entry
//   12         n * E  the entries, for rows B, 2B, ..., nB (nB < height)
//   12 + nE    4      L, the index's length in bytes: 24 + n * E
//   16 + nE    4      CRC-32C of the index's bytes before this field
//   20 + nE    4      "CDFi"
//
// An entry, all numbers big-endian:
//
//   0    8   bit position of the row's first codeword, from the stream's first bit
//   8    2   context: the first symbol of the row above
//   10   1   frequency index (wmi)
//   11   1   position in the random table, low 8 bits (randpos)
//   12   4   pixels left at this frequency index (wmileft)
//   16   4   the next update point, counted from the row's first pixel (waitleft)
//   20       per bucket, in context order: k (1 byte), then its bpp counters (4 bytes each)
//
// The index is recognised from the file's end: its last 4 bytes are the
// magic, and the L bytes that end there begin with it too. Everything before
// it is the file written without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace vorken {

inline constexpr uint8_t INDEXMAGIC[4] = {'C', 'D', 'F', 'i'};
inline constexpr int INDEXVERSION = 1;
inline constexpr std::size_t INDEXHEAD = 12;  // magic to E
inline constexpr std::size_t INDEXFOOT = 12;  // L, CRC, magic
inline constexpr std::size_t INDEXENTRYHEAD = 20;
// The most buckets any model structure has (evol 1 at 16 bits), and entries
// an index holds: it is meant for a few per thread, not one per row.
inline constexpr uint32_t INDEXMAXBUCKETS = 31;
inline constexpr uint32_t INDEXMAXENTRIES = 127;
// The most entries `vorken c -index` writes.
inline constexpr uint32_t INDEXWRITTEN = 63;

// The decoder's state where a row's codewords begin, as an entry holds it.
struct IndexEntry {
    uint64_t bit = 0;
    uint32_t context = 0;
    uint32_t wmi = 0;
    uint32_t randpos = 0;  // 0..255
    uint32_t wmileft = 0;
    uint32_t waitleft = 0;
    uint32_t k[INDEXMAXBUCKETS] = {};
    uint32_t counters[INDEXMAXBUCKETS][16] = {};

    bool operator==(const IndexEntry&) const = default;
};

struct BandIndex {
    uint32_t rows = 0;  // B: entry j (from 0) describes row (j + 1) * rows
    std::vector<IndexEntry> entries;
};

// The bytes of an entry of a model with `buckets` buckets at depth bpp.
inline std::size_t indexentrysize(int bpp, uint32_t buckets) {
    return INDEXENTRYHEAD + buckets * (1 + 4 * static_cast<std::size_t>(bpp));
}

// The longest index of any depth and model (258 KB): a reader that cannot
// look at its input from the end holds back that much of it.
inline constexpr std::size_t INDEXMAXLENGTH =
    INDEXHEAD + INDEXMAXENTRIES * (INDEXENTRYHEAD + INDEXMAXBUCKETS * (1 + 4 * 16)) + INDEXFOOT;

// The index's bytes for an image of depth bpp whose model has `buckets`
// buckets.
std::vector<uint8_t> encodeindex(const BandIndex& index, int bpp, uint32_t buckets);

// The length of the index that ends `tail` (the input's last bytes, at
// least INDEXFOOT of them), or nothing when they end in no index footer.
// The length is the footer's claim, at least INDEXHEAD + INDEXFOOT bytes;
// whether the index is whole is parseindex's to say.
std::optional<uint64_t> indexlength(std::span<const uint8_t> tail);

// The length of the band index that ends an input of `total` bytes (those
// after the header), or 0 when it ends in none: its last INDEXFOOT bytes
// `foot` end in the magic, their L is at least INDEXHEAD + INDEXFOOT and at
// most INDEXMAXLENGTH and `total`, and the L bytes that end the input begin
// with the magic (`headat(offset, bytes)` reads their first 4 bytes). That
// is the form alone: whether the index is valid is parseindex's to say.
template <typename HeadAt>
uint64_t indexat(uint64_t total, HeadAt&& headat) {
    uint8_t foot[INDEXFOOT], head[4];
    if (total < INDEXHEAD + INDEXFOOT || !headat(total - INDEXFOOT, foot, INDEXFOOT)) return 0;
    const std::optional<uint64_t> L = indexlength(foot);
    if (!L || *L > INDEXMAXLENGTH || *L > total || !headat(total - *L, head, 4)) return 0;
    return std::memcmp(head, INDEXMAGIC, 4) == 0 ? *L : 0;
}
// The same for an input held in memory.
uint64_t indexat(std::span<const uint8_t> input);

// The index in `bytes` (all of it, footer included) for an image of this
// height and depth whose model has `buckets` buckets, when it is valid:
// magic at both ends, version, reserved byte, n, B, E and L consistent with
// the image, every row it names inside the image, and its CRC. It says
// nothing of whether the states it holds are right; only decoding can.
std::optional<BandIndex> parseindex(std::span<const uint8_t> bytes, int height, int bpp, uint32_t buckets);

}  // namespace vorken
