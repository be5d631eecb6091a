/*
 * Tabulates unfoldsymbol for one depth.
 */
#include "decorrelation/folding.hpp"

namespace vorken {

void makeunfoldtable(FoldTables& t, int bpp) {
    // Needs bpp <= 8: mask 255 fills all 256 entries.
    const uint32_t mask = (1u << bpp) - 1;
    for (uint32_t s = 0; s <= mask; ++s) t.unfoldtable[s] = unfoldsymbol(s, mask);
}

}  // namespace vorken
