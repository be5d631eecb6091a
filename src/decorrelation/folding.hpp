// Residual folding: residuals 0, -1, +1, -2, +2, ... (mod 2^bpp) become the
// symbols 0, 1, 2, 3, 4, ..., and back.
//
// Byte rows unfold through a table built once per run; 16-bit rows compute
// the same values. Folding is computed on both.
#pragma once

#include <cstdint>

namespace vorken {

// Per-run table of the byte path.
struct FoldTables {
    uint32_t unfoldtable[256] = {};
};

// Residuals 0, -1, +1, -2, +2, ... (mod 2^bpp) to symbols 0, 1, 2, 3, 4, ...
constexpr uint32_t foldresidual(uint32_t e, uint32_t mask) {
    return e <= (mask >> 1) ? 2 * e : 2 * (mask - e) + 1;
}
// mask - x equals mask XOR x for x within mask: odd symbols flip all bits.
// No branch: whether a symbol is odd is as good as random.
constexpr uint32_t unfoldsymbol(uint32_t s, uint32_t mask) {
    return (s >> 1) ^ (mask & (0u - (s & 1)));
}

void makeunfoldtable(FoldTables& t, int bpp);

// Folding and unfolding for rows of T.
template <typename T>
struct Folding;

// Through the run's tables.
template <>
struct Folding<uint8_t> {
    Folding(const FoldTables& tables, uint32_t m) : t(&tables), mask(m) {}
    const FoldTables* t;
    uint32_t mask;
    uint8_t fold(uint32_t e) const { return static_cast<uint8_t>(foldresidual(e, mask)); }
    uint32_t unfold(uint8_t s) const { return t->unfoldtable[s]; }
};

// Computed.
template <>
struct Folding<uint16_t> {
    Folding(const FoldTables&, uint32_t m) : mask(m) {}
    uint32_t mask;
    uint16_t fold(uint32_t e) const { return static_cast<uint16_t>(foldresidual(e, mask)); }
    uint32_t unfold(uint16_t s) const { return unfoldsymbol(s, mask); }
};

// The tables Folding<T> reads, for depth `bpp`.
template <typename T>
void makefoldtables(FoldTables& t, int bpp) {
    if constexpr (sizeof(T) == 1) makeunfoldtable(t, bpp);
}
template <typename T>
FoldTables makefoldtables(int bpp) {
    FoldTables t;
    makefoldtables<T>(t, bpp);
    return t;
}

}  // namespace vorken
