// Compression: PGM sample rows in, CDF bit stream out.
//
// Per row: read the samples, turn them into symbols against the row above,
// code the symbols, and write the row's complete 32-bit words. The partial
// word is carried to the start of the buffer for the next row; after the
// last row only the bytes that hold its bits are written.
#include <algorithm>
#include <cstring>
#include <utility>

#include "coder/rowcoder.hpp"
#include "decorrelation/predictors.hpp"
#include "frontend/errors.hpp"
#include "pipeline/dispatch.hpp"
#include "pipeline/pipelines.hpp"
#include "pipeline/rowio.hpp"

namespace vorken {

namespace {

// True when every sample fits in `bpp` bits.
template <typename T>
bool samplesinrange(const T* row, uint32_t width, int bpp) {
    if (bpp == 8 * static_cast<int>(sizeof(T))) return true;
    T high = 0;
    for (uint32_t i = 0; i < width; ++i) high |= row[i];
    return (high >> bpp) == 0;
}

template <typename T>
void compressrows(const Settings& s, InStream& in, OutStream& out) {
    constexpr bool bytepath = sizeof(T) == 1;
    const uint32_t width = static_cast<uint32_t>(s.width);
    const int32_t w = s.width;
    AlignedRegistry registry;
    FoldTables folds;
    if constexpr (bytepath) makefoldtable(folds, s.bpp);
    Coder coder(registry, detail::coderparams(s));
    if (!s.decoronly) statinit(coder);

    detail::RowBuffers buffers{registry};
    // A row of codewords, at most 31 bits each, and the partial word carried in.
    auto [compressedrow, pervrow, currow, decorelatedrow, filerow, bytespersample] =
        detail::allocaterows<T>(buffers, 4 * w + 4, w, s.bpp);

    const std::size_t rowbytes = width * static_cast<std::size_t>(bytespersample);
    uint32_t context = 0;
    BitSink sink{compressedrow, 0, 0};
    for (int r = 0; r < s.height; ++r) {
        std::swap(pervrow, currow);
        uint8_t* target = filerow ? filerow : reinterpret_cast<uint8_t*>(currow);
        if (in.read(target, rowbytes) != rowbytes)
            errorexit("error reading pixels from infile", EXIT_CODING);
        if (filerow) detail::filetosamples(filerow, currow, width, bytespersample);
        if (!samplesinrange(currow, width, s.bpp))
            errorexit("pixel value out of range in infile", EXIT_CODING);

        decorrelaterow<T>(pervrow, currow, r, width, s.bpp, s.pred, decorelatedrow, folds);

        if (s.decoronly) {
            const std::size_t n = width * sizeof(T);
            if (out.write(decorelatedrow, n) != n)
                errorexit("error writting decorelated pixels to outfile", EXIT_CODING);
        } else {
            sink.bytes = 0;
            encoderow<T>(coder, context, decorelatedrow, width, sink);
            const auto n = static_cast<std::size_t>(sink.bytes);
            if (out.write(compressedrow, n) != n)
                errorexit("error writting compressed pixels to outfile", EXIT_CODING);
            if (sink.bits != 0) std::memmove(compressedrow, compressedrow + sink.bytes, 4);
        }
        if (width > 0) context = decorelatedrow[0];
    }

    if (!s.decoronly) {
        const std::size_t n = (sink.bits + 7) >> 3;
        if (sink.bits != 0 && out.write(compressedrow, n) != n)
            errorexit("error writting compressed pixels to outfile", EXIT_CODING);
        statfree(coder);
    }
}

}  // namespace

void compress8bpp(const Settings& s, InStream& in, OutStream& out) {
    runrowloop<compressrows<uint8_t>>(s, in, out);
}
void compressgeneric(const Settings& s, InStream& in, OutStream& out) {
    runrowloop<compressrows<uint16_t>>(s, in, out);
}

}  // namespace vorken
