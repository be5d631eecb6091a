/*
 * Hands out typed row blocks from the registry, recording each; a failed request ends the run.
 */
#include "pipeline/rowio.hpp"

#include "frontend/errors.hpp"

namespace vorken::detail {

template <typename P>
P* RowBuffers::take(int32_t bytes, const char* failure) {
    // Once count is 5, nothing is allocated and the request fails like a refused allocation.
    void* block = count < 5 ? registry.alignedalloc(bytes) : nullptr;
    if (block == nullptr) errorexit(failure, EXIT_CODING);
    blocks[count++] = block;
    return static_cast<P*>(block);
}

// The template's body is visible only here, so another element type needs its own line to link.
template uint8_t* RowBuffers::take<uint8_t>(int32_t, const char*);
template uint16_t* RowBuffers::take<uint16_t>(int32_t, const char*);

}  // namespace vorken::detail
