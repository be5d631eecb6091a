// The bucket model: which member of the code family codes each symbol.
//
// The context of a symbol is the symbol coded just before it. Contexts are
// grouped into buckets of consecutive values whose sizes grow with the
// context; `evol` selects the growth:
//
//   evol 1:  1 1 1 2 2 4 4 8 8 16 16 ...
//   evol 3:  1 2 4 8 16 32 64 ...
//   evol 5:  1 4 16 64 256 1024 ...
//
// the last bucket taking every context left over. Each bucket keeps, per code
// parameter j, what its symbols would have cost under j, and codes with the
// cheapest j. Counters are halved once the smallest exceeds a threshold, so
// the model follows the image.
//
// Lookup is one table access: a direct map for contexts below `start` and,
// for deep images, a coarse map with one entry per 256 contexts (every
// bucket from `start` on begins on a 256 boundary past `start`).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <xmmintrin.h>
#elif defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

#include "coder/codetables.hpp"
#include "common/aligned.hpp"

namespace vorken {

struct Bucket {
    uint32_t* counters;
    int32_t k;
    // The bucket's entries in ContextModel::kindex: those of its contexts,
    // and those of its octaves (none where first > last).
    uint16_t firstindex, lastindex;
    uint16_t firstoctave = 1, lastoctave = 0;
};

// Entries of ContextModel::kindex: every direct-map context plus every
// coarse-map entry (at most 511 + 255), then one per octave.
inline constexpr int KINDEXSIZE = 768;
inline constexpr int KOCTAVES = 64;

// The octave entry of context c: the octave is bit_width(c + 1) - 1, the
// contexts 2^o - 1 to 2^(o+1) - 2, found with one count of zeros.
inline std::size_t octaveslot(std::size_t c) {
    return KINDEXSIZE + static_cast<std::size_t>(std::countl_zero(static_cast<uint64_t>(c) + 1));
}

// The entries of the contexts, a table per field: the decoder reads each
// field of the next symbol's entry with one load, indexed by the symbol,
// and none needs taking apart.
struct KIndex {
    static constexpr int SIZE = KINDEXSIZE + KOCTAVES;
    uint8_t shift[SIZE] = {};
    uint8_t limit[SIZE] = {};
    uint8_t tail[SIZE] = {};

    KEntry operator[](std::size_t i) const { return KEntry{shift[i], limit[i], tail[i]}; }
    // Entries first..last become e.
    void fill(uint32_t first, uint32_t last, KEntry e) {
        for (uint32_t i = first; i <= last; ++i) {
            shift[i] = e.shift;
            limit[i] = e.limit;
            tail[i] = e.tail;
        }
    }
    // Entries first..last as they stand in `from`.
    void copy(const KIndex& from, uint32_t first, uint32_t last) {
        const std::size_t n = last - first + 1;
        std::memcpy(shift + first, from.shift + first, n);
        std::memcpy(limit + first, from.limit + first, n);
        std::memcpy(tail + first, from.tail + first, n);
    }
};

struct ContextModel {
    int bpp = 0;
    uint32_t contexts = 0;  // 2^bpp
    uint32_t stride = 0;    // counters per bucket: 8 up to 8 bits, 16 above
    int initialsize = 0, firstrun = 0, run = 0, growth = 0;
    uint32_t buckets = 0;
    uint32_t start = 0;  // first context served by the coarse map
    uint32_t coarsecount = 0;
    // Every octave's contexts lie in one bucket (structure 3): a context's
    // entry is then also its octave's (octaveslot).
    bool octaves = false;
    Bucket** directmap = nullptr;
    Bucket** coarsemap = nullptr;
    Bucket* bucketrecords = nullptr;
    uint32_t* counterstorage = nullptr;
    // The owners of the four arrays above, in the order of allocation.
    AlignedBlock directblock, coarseblock, recordblock, counterblock;
    // The current k of every context's bucket, as its kentry: one entry per
    // direct-map context, one per coarse-map entry and, with `octaves`, one
    // per octave, so that the coders look k up with a single load instead
    // of two dependent ones. Kept in step with the buckets by updatebucket
    // (setbucketentries).
    KIndex kindex;
};

// The number of buckets of the structure `evol` at depth `bpp`, without a
// model; fails as findmodelparams does.
uint32_t modelbuckets(int bpp, int evol);

// Lays out the buckets of `evol` for `bpp` and allocates the model's arrays
// from `registry`. Obsolete or unknown structures fail with code 100.
void findmodelparams(ContextModel& m, AlignedRegistry& registry, int bpp, int evol);
// Releases the arrays, in the reverse order of their allocation (their
// owners do the same if a run ends before this is called).
void statfree(ContextModel& m);

// The entries of bucket b in kindex become e: its contexts' and its octaves'.
inline void setbucketentries(KIndex& kindex, const Bucket& b, KEntry e) {
    kindex.fill(b.firstindex, b.lastindex, e);
    kindex.fill(b.firstoctave, b.lastoctave, e);
}
// The entries of bucket b as they stand in `from`.
inline void copybucketentries(KIndex& kindex, const KIndex& from, const Bucket& b) {
    kindex.copy(from, b.firstindex, b.lastindex);
    if (b.firstoctave <= b.lastoctave) kindex.copy(from, b.firstoctave, b.lastoctave);
}

inline Bucket* contextbucket(const ContextModel& m, uint32_t c) {
    return c < m.start ? m.directmap[c] : m.coarsemap[(c - m.start) >> 8];
}

// Where context c's k stands in kindex: c itself below start, else start
// plus c's coarse-map entry, start + (c - start) / 256, which is
// (c + 255 * start) / 256. Below start that is never smaller than c, and
// from start on never larger, so the smaller of the two is the right one,
// found without a branch: an addition, a shift and a minimum on the chain
// from one decoded symbol to the next one's k (255 * start is taken once
// per loop). Contexts and start are below 2^16, so nothing overflows.
inline uint32_t kindexof(uint32_t start, uint32_t c) { return std::min(c, (c + 255 * start) >> 8); }
inline uint32_t kindexof(const ContextModel& m, uint32_t c) { return kindexof(m.start, c); }

namespace detail {

// Eight counters at once (a vector type of GCC and clang; the operators act
// lane by lane).
typedef uint32_t Lanes8 __attribute__((vector_size(32)));

// a becomes the smaller of a and b in each lane. (By reference: a vector
// passed by value would change the calling convention between the builds
// with and without AVX.)
inline void keepmin(Lanes8& a, const Lanes8& b) { a = a < b ? a : b; }

// Bit j set where lane j of a comparison's result is true (all ones).
inline uint32_t lanebits(const Lanes8& truth) {
#if defined(__SSE2__)
    __m128 half[2];
    std::memcpy(half, &truth, sizeof truth);
    return static_cast<uint32_t>(_mm_movemask_ps(half[0]) | (_mm_movemask_ps(half[1]) << 4));
#elif defined(__wasm_simd128__)
    v128_t half[2];
    std::memcpy(half, &truth, sizeof truth);
    return wasm_i32x4_bitmask(half[0]) | (wasm_i32x4_bitmask(half[1]) << 4);
#else
    uint32_t bits = 0;
    for (int j = 0; j < 8; ++j) bits |= (truth[j] & 1u) << j;
    return bits;
#endif
}

// updatebucket for a bucket of L counters (the stride, 8 or 16), of which
// the ones for k = 0..bpp-1 are in use: eight lanes at a time, without
// branches. The lanes past bpp add nothing and read as the largest value
// when the cheapest is chosen.
template <int L>
inline void updatecounters(Bucket& b, uint32_t v, uint32_t t, const CodeTables& tables) {
    constexpr int N = L / 8;
    const Lanes8 lane = {0, 1, 2, 3, 4, 5, 6, 7};
    const Lanes8 vv = Lanes8{} + v;
    Lanes8 c[N], inuse[N];
    for (int h = 0; h < N; ++h) {
        Lanes8 counters, threshold, escape, unused;
        std::memcpy(&counters, b.counters + 8 * h, sizeof counters);
        std::memcpy(&threshold, tables.escthreshold + 8 * h, sizeof threshold);
        std::memcpy(&escape, tables.esclength + 8 * h, sizeof escape);
        std::memcpy(&unused, tables.unusedlane + 8 * h, sizeof unused);
        const Lanes8 k = lane + 8u * h;
#if defined(__wasm_simd128__)
        // v >> k. WebAssembly shifts all lanes by one amount, and a shift by
        // lane takes each lane out and back: a multiple of v >> 8h moved
        // down by one amount is the same, exactly, for v below 2^25. The
        // multipliers are read through a volatile, or the compiler turns
        // the multiply by known powers of two back into the shift by lane.
        static const volatile Lanes8 scales = {128, 64, 32, 16, 8, 4, 2, 1};
        const Lanes8 shifted = ((vv >> (8u * h)) * Lanes8(scales)) >> 7u;
#else
        const Lanes8 shifted = vv >> k;
#endif
        c[h] = counters + (vv < threshold ? shifted + k + 1u : escape);
        std::memcpy(b.counters + 8 * h, &c[h], sizeof c[h]);
        inuse[h] = c[h] | unused;
    }
    // The smallest counter, in every lane: the halves, the quarters and the
    // pairs of lanes folded onto each other.
    Lanes8 low = inuse[0];
    if constexpr (N == 2) keepmin(low, inuse[1]);
    keepmin(low, __builtin_shufflevector(low, low, 4, 5, 6, 7, 0, 1, 2, 3));
    keepmin(low, __builtin_shufflevector(low, low, 2, 3, 0, 1, 6, 7, 4, 5));
    keepmin(low, __builtin_shufflevector(low, low, 1, 0, 3, 2, 5, 4, 7, 6));
    const uint32_t min = low[0];
    // The cheapest parameters as bits; the largest of them is taken.
    uint32_t cheapest = 0;
    for (int h = 0; h < N; ++h) cheapest |= lanebits(inuse[h] == low) << (8 * h);
    b.k = 31 - std::countl_zero(cheapest);
    if (min > t)
        for (int h = 0; h < N; ++h) {
            const Lanes8 halved = c[h] >> 1;
            std::memcpy(b.counters + 8 * h, &halved, sizeof halved);
        }
}

}  // namespace detail

// Adds the costs of v under every parameter, picks the cheapest (the largest
// parameter among equals) and halves the counters once the smallest
// exceeds t.
inline void updatebucket(Bucket& b, uint32_t v, uint32_t t, const CodeTables& tables, int bpp) {
    if (bpp <= 8) detail::updatecounters<8>(b, v, t, tables);
    else detail::updatecounters<16>(b, v, t, tables);
}

// updatebucket, and the bucket's contexts in kindex follow a change of k.
inline void updatebucket(ContextModel& m, Bucket& b, uint32_t v, uint32_t t, const CodeTables& tables) {
    const int32_t before = b.k;
    updatebucket(b, v, t, tables, m.bpp);
    if (b.k != before)
        setbucketentries(m.kindex, b, tables.kentries[b.k]);
}

}  // namespace vorken
