/*
 * Two stateless run-time probes of the host.
 */
#include "common/platform.hpp"

#include <cstdint>
#include <cstring>

namespace vorken {

int CheckAssumptions() {
    // Volatile keeps the compiler from folding the shift, 2 >> 0, in advance.
    volatile int value = 1;
    value = value + 1;
    const int v = value;
    const uint32_t shifted = static_cast<uint32_t>(v) >> (v - 2);
    return shifted == static_cast<uint32_t>(v) ? 0 : v;
}

int BEmachine() {
    static const int32_t probe = 1;
    unsigned char first;
    // A little-endian host stores the 1 in this first byte.
    std::memcpy(&first, &probe, 1);
    return first == 0 ? 1 : 0;
}

}  // namespace vorken
