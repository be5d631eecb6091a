// Prediction and residual folding, forward (samples to symbols) and inverse.
//
// Each sample x is predicted from its neighbours
//
//        C  B        C: above-left   B: above
//        A  x        A: left
//
// by one of the predictors below; the residual (x - P) mod 2^bpp is folded
// into a symbol so that small residuals of either sign become small symbols:
// residuals 0, -1, +1, -2, +2, ... become 0, 1, 2, 3, 4, ...
//
//   pred  column 0   column 1 and on        clamped to 0..mask
//   -1    raw copy: symbols are the samples
//   0     0          0
//   1     0          A
//   2     B          B
//   3     B          C
//   4     B          A + B - C               yes
//   5     B          A + ((B - C) >> 1)      yes
//   6     B          B + ((A - C) >> 1)      yes
//   7     B          (A + B) >> 1
//   8     B          (3A + 3B - 2C) >> 2     yes
//
// The top row has no row above: every predictor but -1 and 0 uses
// predictor 1 there. Shifts are arithmetic (floor division).
//
// Restoring goes left to right, each sample waiting for A, the one restored
// just before it. So that as little as possible waits, every predictor from
// 2 on is written as f(A, W), W a term of B and C alone, taken for the whole
// row before it is restored:
//
//   pred  W           prediction
//   2     B           W
//   3     C           W
//   4     B - C       A + W               clamped
//   5     (B - C)>>1  A + W               clamped
//   6     2B - C      (A + W) >> 1        clamped   B + floor((A - C) / 2)
//   7     B           (A + W) >> 1
//   8     3B - 2C     (3A + W) >> 2       clamped
//
// One template serves both sample widths; what differs between them (tables
// or formulas for folding) comes from Folding. Both give the same symbols.
// The row operations take what they need of the image in one record,
// Decorrelation.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "decorrelation/folding.hpp"

#if defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

namespace vorken {

namespace detail {

// p limited to 0..mask. In range is the common case: test for it first and
// pick 0 or mask by the sign, which keeps the dependency chain short.
inline int32_t clampto(int32_t p, int32_t mask) {
    const int32_t outside = (~p >> 31) & mask;  // 0 when negative, mask when above
    // Negative values are out of range as unsigned numbers too: one compare.
    return static_cast<uint32_t>(p) > static_cast<uint32_t>(mask) ? outside : p;
}

// The term W of the restoring form above, and the prediction from it.
// The term serves lanes at once as well (V a vector of int32_t), through a
// reference: passed by value, a wide vector would be passed differently in
// the baseline and the AVX copies of the row loops.
template <int Pred, typename V>
inline void abovetermof(const V& b, const V& c, V& w) {
    if constexpr (Pred == 1) w = V{};
    else if constexpr (Pred == 2 || Pred == 7) w = b;
    else if constexpr (Pred == 3) w = c;
    else if constexpr (Pred == 4) w = b - c;
    else if constexpr (Pred == 5) w = (b - c) >> 1;
    else if constexpr (Pred == 6) w = 2 * b - c;
    else w = 3 * b - 2 * c;
}
template <int Pred, typename V = int32_t>
inline V aboveterm(std::type_identity_t<V> b, std::type_identity_t<V> c) {
    V w;
    abovetermof<Pred, V>(b, c, w);
    return w;
}
// p limited to 0..mask in every lane of a vector.
template <typename V>
inline void clamped(const V& v, const V& mask, V& p) {
    p = v < V{} ? V{} : v;
    p = p > mask ? mask : p;
}
inline void clamped(int32_t v, int32_t mask, int32_t& p) { p = clampto(v, mask); }
template <int Pred, typename V>
inline void predictfromtermof(const V& a, const V& w, const V& mask, V& p) {
    if constexpr (Pred == 1) p = a;
    else if constexpr (Pred == 2 || Pred == 3) p = w;
    else if constexpr (Pred == 4 || Pred == 5) clamped(a + w, mask, p);
    else if constexpr (Pred == 6) clamped((a + w) >> 1, mask, p);
    else if constexpr (Pred == 7) p = (a + w) >> 1;
    else clamped((3 * a + w) >> 2, mask, p);
}
template <int Pred>
inline int32_t predictfromterm(int32_t a, int32_t w, int32_t mask) {
    int32_t p;
    predictfromtermof<Pred>(a, w, mask, p);
    return p;
}

#if defined(__wasm_simd128__)
// The terms of the columns [i, to) of a 16-bit row, i >= 1, four at a time;
// returns the first column left. Both samples of each column are loaded
// where they lie: the compiler's own vector loop would carry the row above
// from one step to the next in byte shuffles, for each of which the engine
// builds a mask anew. (Byte rows gain nothing from this.)
template <int Pred>
uint32_t abovefour(const uint16_t* prev, int32_t* terms, uint32_t i, uint32_t to) {
    typedef int32_t Lanes4 __attribute__((vector_size(16)));
    auto load = [](const uint16_t* p) {
        const v128_t v = wasm_u32x4_load16x4(p);
        Lanes4 lanes;
        std::memcpy(&lanes, &v, sizeof lanes);
        return lanes;
    };
    for (; i + 4 <= to; i += 4) {
        const Lanes4 w = aboveterm<Pred, Lanes4>(load(prev + i), load(prev + i - 1));
        std::memcpy(terms + i, &w, sizeof w);
    }
    return i;
}
#endif

// Prediction for column 1 and on, in the same form, so that both
// directions use one definition of each predictor.
template <int Pred>
inline int32_t predict(int32_t a, int32_t b, int32_t c, int32_t mask) {
    return predictfromterm<Pred>(a, aboveterm<Pred>(b, c), mask);
}

// Predictors 1 to 8 on one row. Predictor 1 reads no previous row.
// Every prediction depends only on input samples, so the loop vectorises.
template <typename T, int Pred>
void decorrelatewith(const T* prev, const T* cur, uint32_t width, uint32_t mask, Folding<T> f, T* out) {
    const int32_t m = static_cast<int32_t>(mask);
    auto residual = [mask](int32_t x, int32_t p) { return static_cast<uint32_t>(x - p) & mask; };
    out[0] = f.fold(residual(cur[0], Pred == 1 ? 0 : prev[0]));
    for (uint32_t i = 1; i < width; ++i) {
        int32_t p = predict<Pred>(cur[i - 1], Pred == 1 ? 0 : prev[i], Pred == 1 ? 0 : prev[i - 1], m);
        out[i] = f.fold(residual(cur[i], p));
    }
}

// The predictor a row actually uses: the top row falls back to predictor 1.
inline int rowpredictor(int row, int pred) { return (row == 0 && pred > 0) ? 1 : pred; }

// Calls f(std::integral_constant<int, P>) for the predictor P of the row, so
// that each predictor gets a pixel loop of its own, chosen once per row.
template <typename F>
auto withpredictor(int row, int pred, F&& f) {
    using std::integral_constant;
    switch (rowpredictor(row, pred)) {
        case -1: return f(integral_constant<int, -1>{});
        case 0: return f(integral_constant<int, 0>{});
        case 1: return f(integral_constant<int, 1>{});
        case 2: return f(integral_constant<int, 2>{});
        case 3: return f(integral_constant<int, 3>{});
        case 4: return f(integral_constant<int, 4>{});
        case 5: return f(integral_constant<int, 5>{});
        case 6: return f(integral_constant<int, 6>{});
        case 7: return f(integral_constant<int, 7>{});
        default: return f(integral_constant<int, 8>{});
    }
}

}  // namespace detail

// What the row operations need of an image: its width, depth and
// predictor, and the folding of its depth, whose tables (makefoldtables<T>)
// the caller keeps for as long as the record is used.
template <typename T>
struct Decorrelation {
    Decorrelation(uint32_t w, int depth, int predictor, const FoldTables& tables)
        : width(w), bpp(depth), pred(predictor), mask((1u << depth) - 1), folding(tables, mask) {}
    uint32_t width;
    int bpp;
    int pred;
    uint32_t mask;  // 2^bpp - 1
    Folding<T> folding;
};

// The room a RowRestorer works in: the byte path's unfolding table (at
// depths up to 8 a table is quicker than the formula), then the term W of
// the row above for each column. One block, so that the loop that restores
// a row, and decodes its symbols, reaches both through one pointer and
// keeps its registers for the rest.
inline constexpr uint32_t RESTOREFRONT = 256;
inline std::size_t restoreroomsize(std::size_t width) { return RESTOREFRONT + std::max<std::size_t>(width, 1); }
// Fills the front of a room with the image's unfolding, once per run.
template <typename T>
void preparerestoreroom(int32_t* room, const Decorrelation<T>& d) {
    for (uint32_t s = 0; s < RESTOREFRONT; ++s)
        room[s] = static_cast<int32_t>(d.folding.unfold(static_cast<T>(s & d.mask)));
}

// Restores one row sample by sample, as its symbols arrive left to right.
// Built for a row, it first takes the terms W of the row above into its
// room. Column 0 needs no case of its
// own: with A = C = B there, every predictor from 2 to 8 yields B, and
// predictor 1 starts from A = 0.
template <typename T, int Pred>
class RowRestorer {
public:
    RowRestorer(const Decorrelation<T>& d, const T* prev, T* cur, int32_t* room)
        : room_(room), cur_(cur), mask_(d.mask) {
        // A copy: the stores to terms could alias the record, as far as the
        // compiler knows, and the loop would not be vectorised.
        above(prev, 0, d.width);
    }
    // A restorer that takes the row above a stretch at a time (above),
    // before the columns it serves: for rows restored while the row above
    // still is.
    RowRestorer(const Decorrelation<T>& d, T* cur, int32_t* room) : room_(room), cur_(cur), mask_(d.mask) {}

    // The terms of columns [from, to) from the row above; column 0 comes
    // first, and no column's symbol before its term.
    void above(const T* prev, uint32_t from, uint32_t to) {
        if constexpr (Pred >= 2) {
            int32_t* const terms = room_ + RESTOREFRONT;
            if (from == 0 && to > 0) {
                a_ = prev[0];
                terms[0] = detail::aboveterm<Pred>(prev[0], prev[0]);
                from = 1;
            }
#if defined(__wasm_simd128__)
            if constexpr (sizeof(T) > 1) from = detail::abovefour<Pred>(prev, terms, from, to);
#endif
            for (uint32_t i = from; i < to; ++i) terms[i] = detail::aboveterm<Pred>(prev[i], prev[i - 1]);
        } else {
            (void)prev, (void)from, (void)to;
        }
    }

    // The symbol of column i; columns come in order. Both are as wide as an
    // address, to index with them as they are.
    void put(std::size_t i, std::size_t s) {
        uint32_t x;
        if constexpr (Pred == -1) {
            x = static_cast<uint32_t>(s);
        } else if constexpr (Pred == 0) {
            x = unfold(s) & mask_;
        } else {
            const int32_t w = Pred == 1 ? 0 : room_[RESTOREFRONT + i];
            const int32_t p = detail::predictfromterm<Pred>(a_, w, static_cast<int32_t>(mask_));
            x = (static_cast<uint32_t>(p) + unfold(s)) & mask_;
        }
        cur_[i] = static_cast<T>(x);
        a_ = static_cast<int32_t>(x);
    }

    // The symbols of columns i to i + n - 1 are all zero. Where every one of
    // them would predict the sample before it again (a flat area: the
    // prediction from A = a and its column's term W is a), all n samples
    // are a; predictors 2 and 3 predict from the row above alone, so their
    // samples are the terms. Both are found a vector at a time; other runs
    // are restored sample by sample.
    void putzeros(std::size_t i, uint32_t n) {
        int32_t* const x = room_ + RESTOREFRONT + i;
        if constexpr (Pred == 2 || Pred == 3) {
            for (uint32_t j = 0; j < n; ++j) cur_[i + j] = static_cast<T>(x[j]);
            a_ = x[n - 1];
        } else {
            const int32_t a = a_;
            const auto m = static_cast<int32_t>(mask_);
            bool flat = true;
            if constexpr (Pred >= 4) {
                // Any difference in one word, which the compiler checks a
                // vector of columns at a time.
                int32_t differs = 0;
                for (uint32_t j = 0; j < n; ++j) differs |= detail::predictfromterm<Pred>(a, x[j], m) ^ a;
                flat = differs == 0;
            } else if constexpr (Pred <= 0) {
                flat = (unfold(0) & mask_) == static_cast<uint32_t>(a);
            }
            if (flat) [[likely]] {
                std::fill(cur_ + i, cur_ + i + n, static_cast<T>(a));
            } else {
                for (uint32_t j = 0; j < n; ++j) put(i + j, 0);
            }
        }
    }

private:
    uint32_t unfold(std::size_t s) const {
        if constexpr (sizeof(T) == 1) return static_cast<uint32_t>(room_[s]);
        else return unfoldsymbol(static_cast<uint32_t>(s), mask_);
    }

    int32_t* room_;
    T* cur_;
    uint32_t mask_;
    int32_t a_ = 0;
};

// Calls f(restorer) with a RowRestorer of the predictor of row `row` that
// takes the row above a stretch at a time.
template <typename T, typename F>
auto withrowrestorer(const Decorrelation<T>& d, T* cur, int row, int32_t* room, F&& f) {
    return detail::withpredictor(row, d.pred, [&](auto p) { return f(RowRestorer<T, decltype(p)::value>(d, cur, room)); });
}

// Calls f(restorer) with the RowRestorer of the predictor of row `row`.
template <typename T, typename F>
auto withrowrestorer(const Decorrelation<T>& d, const T* prev, T* cur, int row, int32_t* room, F&& f) {
    return detail::withpredictor(row, d.pred, [&](auto p) {
        return f(RowRestorer<T, decltype(p)::value>(d, prev, cur, room));
    });
}

// Turns the samples of `cur` into `width` symbols in `out`. `prev` is the
// row above (not read for row 0).
template <typename T>
void decorrelaterow(const Decorrelation<T>& d, const T* prev, const T* cur, int row, T* out) {
    const uint32_t width = d.width;  // copies, which stores to out cannot alias
    if (width == 0) return;
    if (d.pred == -1) {
        std::memcpy(out, cur, width * sizeof(T));
        return;
    }
    const uint32_t mask = d.mask;
    const Folding<T> f = d.folding;
    detail::withpredictor(row, d.pred, [&](auto p) {
        constexpr int P = decltype(p)::value;
        if constexpr (P == 0) {
            for (uint32_t i = 0; i < width; ++i) out[i] = f.fold(cur[i] & mask);
        } else if constexpr (P > 0) {
            detail::decorrelatewith<T, P>(prev, cur, width, mask, f, out);
        }
    });
}

// Restores `width` samples into `cur` from the symbols in `in`, left to
// right; `prev` is the restored row above, `room` a prepared restorer's
// room for width columns (restoreroomsize).
template <typename T>
void reconstructrow(const Decorrelation<T>& d, const T* prev, T* cur, int row, const T* in, int32_t* room) {
    const uint32_t width = d.width;
    if (width == 0) return;
    if (d.pred == -1) {
        std::memcpy(cur, in, width * sizeof(T));
        return;
    }
    withrowrestorer(d, prev, cur, row, room, [&](auto restorer) {
        for (uint32_t i = 0; i < width; ++i) restorer.put(i, in[i]);
    });
}

}  // namespace vorken
