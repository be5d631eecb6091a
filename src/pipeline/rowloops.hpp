// What the row loops share: their buffers, the record of what restoring a
// row needs, and the checks on the rows a source hands on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/aligned.hpp"
#include "common/errors.hpp"
#include "decorrelation/predictors.hpp"
#include "pipeline/rowio.hpp"

namespace vorken {

namespace detail {

// A block of `bytes` from `registry`, owned by the result; a run that
// cannot have it ends with `failure`.
inline AlignedBlock takeblock(AlignedRegistry& registry, std::size_t bytes, const char* failure) {
    void* block = bytes <= INT32_MAX ? registry.alignedalloc(static_cast<int32_t>(bytes)) : nullptr;
    if (block == nullptr) errorexit(failure, EXIT_CODING);
    return AlignedBlock(registry, block);
}

// The row buffers of one pipeline, in the order of allocation: the coded
// row, the two sample rows (previous and current, exchanged after each row),
// the symbol row, and the file-layout row when the source or sink needs one.
// Each is owned here and released in the reverse order.
template <typename T>
struct PipelineRows {
    AlignedBlock compressed, previous, current, symbols, file;
    uint8_t* compressedrow() const { return compressed.get<uint8_t>(); }
    T* pervrow() const { return previous.get<T>(); }
    T* currow() const { return current.get<T>(); }
    T* decorelatedrow() const { return symbols.get<T>(); }
    uint8_t* filerow() const { return file.get<uint8_t>(); }

    PipelineRows(AlignedRegistry& registry, std::size_t compressedbytes, std::size_t width, std::size_t filebytes) {
        compressed = takeblock(registry, compressedbytes, "error compressedrow buffer allocation");
        previous = takeblock(registry, width * sizeof(T), "error pervrow buffer allocation");
        current = takeblock(registry, width * sizeof(T), "error currow buffer allocation");
        symbols = takeblock(registry, width * sizeof(T), "error decorelatedrow buffer allocation");
        if (filebytes != 0) file = takeblock(registry, filebytes, "error filerow buffer allocation");
    }
};

// True when every sample fits in `bpp` bits.
template <typename T>
bool samplesinrange(const T* row, uint32_t width, int bpp) {
    if (bpp == 8 * static_cast<int>(sizeof(T))) return true;
    T high = 0;
    for (uint32_t i = 0; i < width; ++i) high |= row[i];
    return (high >> bpp) == 0;
}

// A source's row, checked against the depth.
template <typename T>
void checkrange(const T* row, uint32_t width, int bpp) {
    if (!samplesinrange(row, width, bpp)) errorexit("pixel value out of range in infile", EXIT_CODING);
}

}  // namespace detail

// What the decompression's loops need to restore an image's rows: how
// their symbols become samples, how many rows there are, the pipeline's
// rows, the restorer's room (restoreroomsize, prepared), and where the rows
// go.
template <typename T>
struct Restoring {
    Decorrelation<T> decorrelation;
    uint32_t height;
    const detail::PipelineRows<T>& rows;
    int32_t* room;
    RowSink<T>& out;
};

}  // namespace vorken
