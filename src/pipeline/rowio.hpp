// Rows of samples between memory and the PGM byte layout: one byte per
// sample up to 8 bits, two bytes most significant first from 9 to 16 bits.
#pragma once

#include <cstdint>

#include "frontend/aligned.hpp"

namespace vorken::detail {

// The row buffers of a pipeline, each from the run's registry. Released in
// the reverse order of their allocation.
struct RowBuffers {
    AlignedRegistry& registry;
    void* blocks[5] = {};
    int count = 0;

    template <typename P>
    P* take(int32_t bytes, const char* failure);
    ~RowBuffers() {
        while (count > 0) registry.alignedfree(blocks[--count]);
    }
};

// Converts one row of the file's layout to samples, or back. `filerow` holds
// bytespersample * width bytes.
template <typename T>
void filetosamples(const uint8_t* filerow, T* samples, uint32_t width, int bytespersample) {
    if (bytespersample == 1) {
        for (uint32_t i = 0; i < width; ++i) samples[i] = filerow[i];
    } else {
        for (uint32_t i = 0; i < width; ++i)
            samples[i] = static_cast<T>((filerow[2 * i] << 8) | filerow[2 * i + 1]);
    }
}

template <typename T>
void samplestofile(const T* samples, uint8_t* filerow, uint32_t width, int bytespersample) {
    if (bytespersample == 1) {
        for (uint32_t i = 0; i < width; ++i) filerow[i] = static_cast<uint8_t>(samples[i]);
    } else {
        for (uint32_t i = 0; i < width; ++i) {
            filerow[2 * i] = static_cast<uint8_t>(samples[i] >> 8);
            filerow[2 * i + 1] = static_cast<uint8_t>(samples[i]);
        }
    }
}

}  // namespace vorken::detail
