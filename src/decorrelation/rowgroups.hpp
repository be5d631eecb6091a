// Restoring up to eight rows at once, a row in each lane of a vector.
//
// A row restores left to right, each sample waiting for its left neighbour
// A; on one row that chain sets the pace. Rows are chained only through the
// row above, so eight rows can go side by side if each runs one column
// behind the row above it: at step t, lane i restores column t - i of the
// group's row i.
//
//   step t:      row 0   . . . . x . . .      x: restored at this step
//                row 1   . . . x . . . .      A: the lane's own sample of step t - 1
//                row 2   . . x . . . . .      B: lane i - 1's sample of step t - 1
//                ...                          C: lane i - 1's sample of step t - 2
//
// Lane 0 takes B and C from the row above the group, which is restored
// before it (on another thread, or earlier on this one). The predictions and
// the unfolding are those of RowRestorer, a lane at a time, so both write
// the same samples; what the lanes add is that their eight chains overlap.
//
// For predictors 2 to 8, on rows below the first (predictors -1 to 1 read no
// row above, and rows of them restore independently anyway).
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "decorrelation/predictors.hpp"

namespace vorken {

namespace detail {

typedef int32_t SampleLanes __attribute__((vector_size(32)));

// up: the lanes of v moved up by one, lane 0 `first`. The lane is taken by
// a blend, which keeps the insertion off the chain from v.
inline void laneshift(const SampleLanes& v, int32_t first, SampleLanes& up) {
#if defined(__clang__)
    up = __builtin_shufflevector(v, v, 0, 0, 1, 2, 3, 4, 5, 6);
#else
    up = __builtin_shuffle(v, SampleLanes{0, 0, 1, 2, 3, 4, 5, 6});
#endif
    const SampleLanes lane0 = {-1, 0, 0, 0, 0, 0, 0, 0};
    up = lane0 != 0 ? first + SampleLanes{} : up;
}

// Eight samples of a row; byte rows are widened as they are loaded.
typedef uint8_t ByteRow8 __attribute__((vector_size(8)));
typedef uint16_t Row8 __attribute__((vector_size(16)));

template <typename T>
inline void loadeight(const T* p, Row8& v) {
    if constexpr (sizeof(T) == 1) {
        ByteRow8 b;
        std::memcpy(&b, p, sizeof b);
        v = __builtin_convertvector(b, Row8);
    } else {
        std::memcpy(&v, p, sizeof v);
    }
}
template <typename T>
inline void storeeight(const Row8& v, T* p) {
    if constexpr (sizeof(T) == 1) {
        const ByteRow8 b = __builtin_convertvector(v, ByteRow8);
        std::memcpy(p, &b, sizeof b);
    } else {
        std::memcpy(p, &v, sizeof v);
    }
}

#if defined(__clang__)
#define VORKEN_SHUFFLE8(V, a, b, ...) __builtin_shufflevector(a, b, __VA_ARGS__)
#else
#define VORKEN_SHUFFLE8(V, a, b, ...) __builtin_shuffle(a, b, V{__VA_ARGS__})
#endif

// m[i][k] becomes m[k][i]: the rows interleaved by samples, then by pairs,
// then by fours.
template <typename V>
inline void transposeeight(V (&m)[8]) {
    V l[8], q[8];
#pragma GCC unroll 4
    for (int i = 0; i < 8; i += 2) {
        l[i / 2] = VORKEN_SHUFFLE8(V, m[i], m[i + 1], 0, 8, 1, 9, 2, 10, 3, 11);        // columns 0-3
        l[4 + i / 2] = VORKEN_SHUFFLE8(V, m[i], m[i + 1], 4, 12, 5, 13, 6, 14, 7, 15);  // columns 4-7
    }
    // l[0..3]: rows 2i, 2i + 1 of columns 0-3; l[4..7] of columns 4-7.
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h)
#pragma GCC unroll 2
        for (int i = 0; i < 2; ++i) {
            const V& a = l[4 * h + 2 * i];
            const V& b = l[4 * h + 2 * i + 1];
            q[4 * h + i] = VORKEN_SHUFFLE8(V, a, b, 0, 1, 8, 9, 2, 3, 10, 11);         // 2 columns, 4 rows
            q[4 * h + 2 + i] = VORKEN_SHUFFLE8(V, a, b, 4, 5, 12, 13, 6, 7, 14, 15);  // the next 2
        }
    // q[4h + 2c + i]: rows 4i..4i + 3 of columns 4h + 2c, 4h + 2c + 1.
#pragma GCC unroll 4
    for (int k = 0; k < 8; k += 2) {
        const V& a = q[k];
        const V& b = q[k + 1];
        m[k] = VORKEN_SHUFFLE8(V, a, b, 0, 1, 2, 3, 8, 9, 10, 11);
        m[k + 1] = VORKEN_SHUFFLE8(V, a, b, 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

#undef VORKEN_SHUFFLE8

}  // namespace detail

template <typename T, int Pred>
class RowGroupRestorer {
    static_assert(Pred >= 2 && Pred <= 8);

public:
    static constexpr uint32_t lanes = 8;

    // Rows `rows[0..n)` (1 <= n <= 8) from their symbols, each row `width`
    // long; lanes from n on write into `spare`, a row of `width` samples
    // that nothing reads.
    RowGroupRestorer(const Decorrelation<T>& d, const T* const* symbols, T* const* rows, uint32_t n, T* spare)
        : width_(d.width), mask_(static_cast<int32_t>(d.mask)) {
        const uint32_t last = n > 0 ? n - 1 : 0;
        for (uint32_t i = 0; i < lanes; ++i) {
            symbols_[i] = symbols[std::min(i, last)];
            rows_[i] = i < n ? rows[i] : spare;
        }
    }

    // The steps a group takes: the last lane restores its last column at
    // step width + 6.
    uint32_t steps() const { return width_ + lanes - 1; }

    // Takes steps [from, to), from 0 on in order; `above` is the row above
    // the group, whose columns up to `to` (or the row's end) are restored.
    void take(const T* above, uint32_t from, uint32_t to) {
        uint32_t t = from;
        // Up to step 7 some lane is before or on its column 0.
        for (; t < std::min(to, lanes); ++t) edge(above, t);
        // From step 8 to step width - 1 every lane is on a column of its row
        // past column 0: there, eight steps at a time, each lane's eight
        // symbols and its eight samples, where they lie in its row, are
        // turned into eight steps' vectors and back.
        const uint32_t blocksend = std::min(to, width_);
        if (t + lanes <= blocksend) {
            detail::SampleLanes x = x_, c = b_;  // the last step's samples and B, in registers
            const detail::SampleLanes mask = mask_ - detail::SampleLanes{};
            for (; t + lanes <= blocksend; t += lanes) {
                using Row = detail::Row8;
                Row m[lanes];
#pragma GCC unroll 8
                for (uint32_t i = 0; i < lanes; ++i) detail::loadeight(symbols_[i] + t - i, m[i]);
                detail::transposeeight(m);
                Row firsts;
                detail::loadeight(above + t, firsts);
                const detail::SampleLanes f = __builtin_convertvector(firsts, detail::SampleLanes);
#pragma GCC unroll 8
                for (uint32_t k = 0; k < lanes; ++k) {
                    detail::SampleLanes b;
                    detail::laneshift(x, f[k], b);
                    step(x, b, c, __builtin_convertvector(m[k], detail::SampleLanes), mask, x);
                    c = b;
                    m[k] = __builtin_convertvector(x, Row);
                }
                detail::transposeeight(m);
#pragma GCC unroll 8
                for (uint32_t i = 0; i < lanes; ++i) detail::storeeight(m[i], rows_[i] + t - i);
            }
            x_ = x;
            b_ = c;
        }
        // The rest a step at a time: short of a block before the row's end,
        // and past it, where the lanes leave their rows one by one.
        for (; t < to; ++t) edge(above, t);
    }

private:
    // A step from each lane's A, B, C and symbol: x the samples.
    static void step(const detail::SampleLanes& a, const detail::SampleLanes& b, const detail::SampleLanes& c,
                     const detail::SampleLanes& symbols, const detail::SampleLanes& mask, detail::SampleLanes& x) {
        detail::SampleLanes w;
        detail::abovetermof<Pred>(b, c, w);
        detail::SampleLanes p;
        detail::predictfromtermof<Pred>(a, w, mask, p);
        // unfoldsymbol: symbols are within the depth (decoding stops at one
        // that is not), where it is also what the byte path's table holds.
        const detail::SampleLanes e = (symbols >> 1) ^ (mask & -(symbols & 1));
        x = (p + e) & mask;
    }

    // A step on its own, where lanes may be off their rows (before column 0
    // or past the last), which it leaves alone. A lane at column 0 takes
    // A = C = B, as RowRestorer does.
    void edge(const T* above, uint32_t t) {
        detail::SampleLanes b;
        detail::laneshift(x_, t < width_ ? above[t] : 0, b);
        detail::SampleLanes a = x_, c = b_, s{};
        for (uint32_t i = 0; i < lanes; ++i) {
            if (t - i < width_) s[i] = symbols_[i][t - i];  // wraps below column 0
            if (t == i) a[i] = c[i] = b[i];
        }
        step(a, b, c, s, mask_ - detail::SampleLanes{}, x_);
        b_ = b;
        for (uint32_t i = 0; i < lanes; ++i)
            if (t - i < width_) rows_[i][t - i] = static_cast<T>(x_[i]);
    }

    const T* symbols_[lanes];
    T* rows_[lanes];
    uint32_t width_;
    int32_t mask_;
    detail::SampleLanes x_{};  // each lane's sample of the last step
    detail::SampleLanes b_{};  // each lane's B of the last step
};


}  // namespace vorken
