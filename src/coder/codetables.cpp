/*
 * Derives each k's escape parameters from depth and length limit; the byte codeword table is then
 * built from them, so they must be filled first, for the same bpp.
 */
#include "coder/codetables.hpp"

#include <algorithm>
#include <bit>

namespace vorken {

void makecodetables(CodeTables& t, int bpp, int maxclen) {
    for (int k = 0; k < 16; ++k) t.unusedlane[k] = k < bpp ? 0 : ~0u;
    if (bpp < 1) return;
    const uint32_t mask = (1u << bpp) - 1;
    for (int k = 0; k < bpp; ++k) {
        // For bpp 8, maxclen 26, k 3: b = min(31, 18) = 18, c = 144, r = bit_width(111) = 7, so
        // escapes take 25 bits.
        const uint32_t b = std::min((1u << (bpp - k)) - 1, static_cast<uint32_t>(maxclen - bpp));
        const uint32_t c = b << k;
        const int r = std::bit_width(mask - c);
        t.escthreshold[k] = c;
        t.esclength[k] = static_cast<int32_t>(b) + r;
        t.escbits[k] = r;
        t.unarylimit[k] = b;
        t.kentries[k] = kentry(k, b);
    }
}

void makebytecodewords(ByteCodewords& b, const CodeTables& t, int bpp) {
    // Needs bpp <= 8, since entry has room for 256 symbols.
    for (int k = 0; k < bpp; ++k)
        for (uint32_t v = 0; v < (1u << bpp); ++v) {
            b.entry[8 * v + static_cast<uint32_t>(k) + 1] = packcodeword(codeword(t, v, k));
        }
}

}  // namespace vorken
