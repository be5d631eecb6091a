/*
 * Over-allocates from the C heap, rounds up to an aligned address, and records both pointers in a
 * table whose first count_ slots are the live blocks.
 */
#include "common/aligned.hpp"

#include <cstdlib>

namespace vorken {

void* AlignedRegistry::registerblock(void* raw) {
    // Rounds up: 0x1010 + 127 = 0x108F, masked to 0x1080; at most 127 bytes are skipped, which the
    // callers' extra alignment - 1 bytes cover.
    auto address = (reinterpret_cast<std::uintptr_t>(raw) + alignment - 1) & ~(alignment - 1);
    void* aligned = reinterpret_cast<void*>(address);
    entries_[count_++] = {raw, aligned};
    return aligned;
}

void* AlignedRegistry::alignedalloc(int32_t size) {
    // registerblock doesn't check for a free slot, so a full table must be refused here.
    if (count_ == capacity || size < 0) return nullptr;
    void* raw = std::malloc(static_cast<std::size_t>(size) + alignment - 1);
    return raw ? registerblock(raw) : nullptr;
}

void* AlignedRegistry::alignedcalloc(int32_t count, int32_t size) {
    if (count_ == capacity || count < 0 || size < 0) return nullptr;
    std::size_t bytes = static_cast<std::size_t>(count) * static_cast<std::size_t>(size);
    void* raw = std::calloc(bytes + alignment - 1, 1);
    return raw ? registerblock(raw) : nullptr;
}

void AlignedRegistry::alignedfree(void* address) {
    if (address == nullptr) return;
    for (int i = count_ - 1; i >= 0; --i) {
        if (entries_[i].aligned == address) {
            std::free(entries_[i].raw);
            // The last entry fills the hole, keeping live slots contiguous.
            entries_[i] = entries_[count_ - 1];
            --count_;
            return;
        }
    }
}

}  // namespace vorken
