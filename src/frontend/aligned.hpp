// A small registry of 128-byte aligned blocks.
//
// Every row buffer and every model array comes from here. The registry keeps
// the address the system allocator returned next to the aligned address it
// handed out, so a block is released by its aligned address alone. It holds
// at most 16 live blocks; a run never needs more than nine.
//
// Each run owns one registry, so runs in different threads never share one.
// Blocks still live when the registry is destroyed (a run that failed half
// way) are released then.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorken {

class AlignedRegistry {
public:
    static constexpr int capacity = 16;
    static constexpr std::uintptr_t alignment = 128;

    AlignedRegistry() = default;
    AlignedRegistry(const AlignedRegistry&) = delete;
    AlignedRegistry& operator=(const AlignedRegistry&) = delete;
    ~AlignedRegistry();

    // An aligned block of `size` bytes, or null when the table is full or
    // the system refuses.
    void* alignedalloc(int32_t size);
    // Like alignedalloc, for count * size bytes that read as zero.
    void* alignedcalloc(int32_t count, int32_t size);
    // Releases the block handed out under `address`; anything else
    // (null, unknown, already released) is ignored.
    void alignedfree(void* address);

    int live() const { return count_; }

private:
    void* registerblock(void* raw);

    struct Entry {
        void* raw;
        void* aligned;
    };
    Entry entries_[capacity] = {};
    int count_ = 0;
};

}  // namespace vorken
