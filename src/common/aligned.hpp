// A small registry of 128-byte aligned blocks.
//
// Every row buffer and every model array comes from here. The registry keeps
// the address the system allocator returned next to the aligned address it
// handed out, so a block is released by its aligned address alone. It holds
// at most 16 live blocks; a run never needs more than nine.
//
// Each run owns one registry, so runs in different threads never share one.
// Every block a run takes is owned by an AlignedBlock handle, which releases
// it when it goes, whether the run ends normally or through a failure; the
// registry itself releases nothing on its own.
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

// The owner of one block from a registry: releases it when reset or
// destroyed. Move-only; the registry must outlive it.
class AlignedBlock {
public:
    AlignedBlock() = default;
    AlignedBlock(AlignedRegistry& registry, void* block) : registry_(&registry), block_(block) {}
    AlignedBlock(AlignedBlock&& o) noexcept : registry_(o.registry_), block_(o.block_) { o.block_ = nullptr; }
    AlignedBlock& operator=(AlignedBlock&& o) noexcept {
        if (this != &o) {
            reset();
            registry_ = o.registry_;
            block_ = o.block_;
            o.block_ = nullptr;
        }
        return *this;
    }
    AlignedBlock(const AlignedBlock&) = delete;
    AlignedBlock& operator=(const AlignedBlock&) = delete;
    ~AlignedBlock() { reset(); }

    void reset() {
        if (block_ != nullptr) registry_->alignedfree(block_);
        block_ = nullptr;
    }
    template <typename P = void>
    P* get() const { return static_cast<P*>(block_); }
    explicit operator bool() const { return block_ != nullptr; }

private:
    AlignedRegistry* registry_ = nullptr;
    void* block_ = nullptr;
};

}  // namespace vorken
