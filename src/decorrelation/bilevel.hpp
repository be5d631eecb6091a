// Restoring the rows of 1-bit images 64 samples at a time.
//
// At one bit per sample every predictor is a function of the three bits A,
// B and C, and the sample is the prediction XOR the symbol (unfolding is the
// identity at depth 1). Once B and C are known from the row above, each
// sample is one of four functions of A: 0, 1, A or NOT A, which
// x = (A AND m) XOR c writes as a pair of bits (m, c). These maps compose
// along the row:
//
//   (m2, c2) after (m1, c1)  =  (m1 AND m2, (c1 AND m2) XOR c2)
//
// and composing is associative, so a word's 64 samples come from a prefix
// scan over its pairs in six steps of shifts, then one map of the sample
// before the word.
//
// Rows are words of bits as decodebilevelrow writes them: the first column
// at the top of the first word. The scan therefore moves towards later
// columns by shifting right.
#pragma once

#include <cstdint>
#include <cstring>

#include "decorrelation/predictors.hpp"

namespace vorken {

// A predictor at depth 1 as truth tables: p[a][2b + c] all ones where the
// prediction from A = a, B = b and C = c is odd.
struct BilevelPredictor {
    uint64_t p[2][4] = {};
    bool readsabove = false;  // column 0 starts from A = B (predictors 2 to 8)
};

// The predictor a row of the image uses (the top row falls back to
// predictor 1), from the same definitions as every other depth.
inline BilevelPredictor makebilevelpredictor(int row, int pred) {
    BilevelPredictor t;
    detail::withpredictor(row, pred, [&](auto p) {
        constexpr int P = decltype(p)::value;
        t.readsabove = P >= 2;
        for (int a = 0; a < 2; ++a)
            for (int bc = 0; bc < 4; ++bc) {
                int32_t x = 0;  // predictors -1 and 0 predict nothing
                if constexpr (P >= 1) x = detail::predict<P>(a, bc >> 1, bc & 1, 1);
                t.p[a][bc] = (x & 1) != 0 ? ~uint64_t{0} : 0;
            }
    });
    return t;
}

namespace detail {

// The bits of a truth table t[2b + c] over the bit vectors b and c.
inline uint64_t lookup4(const uint64_t* t, uint64_t b, uint64_t c) {
    return (t[3] & b & c) | (t[2] & b & ~c) | (t[1] & ~b & c) | (t[0] & ~b & ~c);
}

}  // namespace detail

// Restores a row in place: `words` holds the row's symbols and receives its
// samples; `above` is the restored row above (not read by predictor 1, so
// the top row may pass anything).
inline void restorebilevelrow(const uint64_t* above, uint64_t* words, uint32_t nwords, const BilevelPredictor& t) {
    uint64_t a = t.readsabove ? above[0] >> 63 : 0;  // the sample before the word
    uint64_t cin = above[0] >> 63;                    // C of the word's first column
    for (uint32_t w = 0; w < nwords; ++w) {
        const uint64_t b = above[w];
        const uint64_t c = (b >> 1) | (cin << 63);
        cin = b & 1;
        const uint64_t p0 = detail::lookup4(t.p[0], b, c);
        uint64_t m = p0 ^ detail::lookup4(t.p[1], b, c);
        uint64_t x = p0 ^ words[w];
        for (uint32_t d = 1; d < 64; d *= 2) {
            // Each column takes the composition of the d maps before it;
            // columns with fewer before them take the identity (m = 1, c = 0).
            x ^= (x >> d) & m;
            m &= (m >> d) | (~uint64_t{0} << (64 - d));
        }
        x ^= (0 - a) & m;
        words[w] = x;
        a = x & 1;
    }
}

// The samples of a restored row of words, as `width` values of T.
template <typename T>
void expandbilevelrow(const uint64_t* words, uint32_t width, T* out) {
    // Eight samples per byte of a word, the first column at the top.
    static constexpr auto bytes = [] {
        struct Table {
            uint8_t s[256][8];
        } table{};
        for (int v = 0; v < 256; ++v)
            for (int i = 0; i < 8; ++i) table.s[v][i] = static_cast<uint8_t>((v >> (7 - i)) & 1);
        return table;
    }();
    uint32_t j = 0;
    for (; j + 8 <= width; j += 8) {
        const auto v = static_cast<uint8_t>(words[j >> 6] >> (56 - (j & 63)));
        if constexpr (sizeof(T) == 1) {
            std::memcpy(out + j, bytes.s[v], 8);
        } else {
            for (int i = 0; i < 8; ++i) out[j + i] = bytes.s[v][i];
        }
    }
    for (; j < width; ++j) out[j] = static_cast<T>((words[j >> 6] >> (63 - (j & 63))) & 1);
}

}  // namespace vorken
