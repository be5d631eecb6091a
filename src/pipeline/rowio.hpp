// Rows of samples between memory and the PGM byte layout: one byte per
// sample up to 8 bits, two bytes most significant first from 9 to 16 bits.
#pragma once

#include <cstdint>
#include <cstring>

#include "coder/schedule.hpp"
#include "frontend/aligned.hpp"
#include "frontend/platform.hpp"
#include "frontend/settings.hpp"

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

// The row buffers of one pipeline, allocated in this order: the coded row,
// the two sample rows (previous and current, exchanged after each row), the
// symbol row, and, when the file's byte layout differs from the samples in
// memory, a row in that layout.
template <typename T>
struct PipelineRows {
    uint8_t* compressedrow;
    T* pervrow;
    T* currow;
    T* decorelatedrow;
    uint8_t* filerow;  // null when rows pass straight between file and memory
    int bytespersample;  // in the file: 1 up to 8 bits, 2 above
};

template <typename T>
PipelineRows<T> allocaterows(RowBuffers& buffers, int32_t compressedbytes, int32_t width, int bpp) {
    constexpr int32_t samplebytes = sizeof(T);
    PipelineRows<T> rows{};
    rows.bytespersample = bpp > 8 ? 2 : 1;
    // Byte rows are the file's layout; 16-bit rows are too for 2-byte
    // samples on a big-endian host.
    const bool needfilerow = sizeof(T) == 2 && (rows.bytespersample == 1 || BEmachine() == 0);
    rows.compressedrow = buffers.take<uint8_t>(compressedbytes, "error compressedrow buffer allocation");
    rows.pervrow = buffers.take<T>(width * samplebytes, "error pervrow buffer allocation");
    rows.currow = buffers.take<T>(width * samplebytes, "error currow buffer allocation");
    rows.decorelatedrow = buffers.take<T>(width * samplebytes, "error decorelatedrow buffer allocation");
    rows.filerow = needfilerow ? buffers.take<uint8_t>(rows.bytespersample * width, "error filerow buffer allocation")
                               : nullptr;
    return rows;
}

// The coder's parameters from the run's settings.
inline CoderParams coderparams(const Settings& s) {
    return {s.bpp, s.maxclen, s.evol, s.trigger, s.wmistart, s.wmimax, static_cast<uint32_t>(s.wminext)};
}

// Converts one row of the file's layout to samples, or back. `filerow` holds
// bytespersample * width bytes; 2-byte samples are most significant byte
// first there and are converted only on a little-endian host, by swapping the
// bytes of each 16-bit word (a form the compiler turns into vector code).
template <typename T>
void filetosamples(const uint8_t* filerow, T* samples, uint32_t width, int bytespersample) {
    if (bytespersample == 1) {
        for (uint32_t i = 0; i < width; ++i) samples[i] = filerow[i];
    } else {
        for (uint32_t i = 0; i < width; ++i) {
            uint16_t w;
            std::memcpy(&w, filerow + 2 * i, 2);
            samples[i] = static_cast<T>((w >> 8) | (w << 8));
        }
    }
}

template <typename T>
void samplestofile(const T* samples, uint8_t* filerow, uint32_t width, int bytespersample) {
    if (bytespersample == 1) {
        for (uint32_t i = 0; i < width; ++i) filerow[i] = static_cast<uint8_t>(samples[i]);
    } else {
        for (uint32_t i = 0; i < width; ++i) {
            const auto w = static_cast<uint16_t>((samples[i] >> 8) | (samples[i] << 8));
            std::memcpy(filerow + 2 * i, &w, 2);
        }
    }
}

}  // namespace vorken::detail
