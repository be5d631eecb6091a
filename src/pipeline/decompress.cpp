// Decompression: CDF bit stream in, PGM sample rows out.
//
// The stream is read through a window of S = max(4 * width + 8, 16384)
// bytes. One row consumes at most 4 * width bytes of it (no codeword is
// longer than 31 bits), so the window is topped up whenever fewer than that
// remain unfetched: the unfetched tail moves to the front and the fetched
// part is read anew.
//
// Once the input has ended, nothing restores that margin. The reader then
// yields zeros past the data, and a row that needed a bit past the end of
// the input means the stream was cut short: the run fails before that row is
// written. A complete stream never needs such a bit, since its last byte is
// the last that holds codeword bits.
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

// The input window and how much of it holds data.
struct StreamWindow {
    InStream& in;
    uint8_t* buffer;
    std::size_t size;        // S
    std::size_t datalen = 0;  // bytes of input data from the buffer's start
    bool ended = false;       // the input has ended; no more reads

    // Reads into buffer[at..size); a short read ends the input. The bytes
    // after the data are cleared, so that what a damaged stream decodes to
    // does not depend on stale memory.
    void fill(std::size_t at) {
        const std::size_t want = size - at;
        const std::size_t got = in.read(buffer + at, want);
        datalen = at + got;
        if (got < want) {
            ended = true;
            std::memset(buffer + datalen, 0, size - datalen);
        }
    }

    // Bytes the reader has fetched, counting only words that hold data.
    std::size_t fetched(const BitReader& r) const {
        if (!ended) return r.ptr;
        return std::min(r.ptr, (datalen + 3) & ~std::size_t{3});
    }
};

template <typename T>
void decompressrows(const Settings& s, InStream& in, OutStream& out) {
    constexpr bool bytepath = sizeof(T) == 1;
    const uint32_t width = static_cast<uint32_t>(s.width);
    const std::size_t S = std::max<std::size_t>(4 * width + 8, 16384);
    AlignedRegistry registry;
    FoldTables folds;
    if constexpr (bytepath) makeunfoldtable(folds, s.bpp);

    detail::RowBuffers buffers{registry};
    auto [compressedrow, pervrow, currow, decorelatedrow, filerow, bytespersample] =
        detail::allocaterows<T>(buffers, static_cast<int32_t>(S), s.width, s.bpp);

    StreamWindow window{in, compressedrow, S};
    window.fill(0);
    Coder coder(registry, detail::coderparams(s));
    BitReader reader;
    reader.buffer = compressedrow;
    reader.size = S;
    reader.ptr = 0;
    statinitdecompress(coder, reader);

    const std::size_t rowbytes = width * static_cast<std::size_t>(bytespersample);
    const std::size_t margin = 4 * std::size_t{width};
    uint32_t context = 0;
    for (int r = 0; r < s.height; ++r) {
        // Decoding restores the samples as it goes; a row that fails a check
        // below is not written. Empty rows (a hand-made header) decode to
        // nothing and have no samples to look at.
        // The symbol row comes in by value: clang before 16 cannot capture a
        // structured binding.
        const int status = width == 0 ? 0
                                      : withrowrestorer(pervrow, currow, r, s.bpp, s.pred, folds,
                                                        [&, symbols = decorelatedrow](auto restorer) {
                                                            return decoderow<T>(coder, context, symbols, width,
                                                                                reader, restorer);
                                                        });
        if (status != 0) errorexit("error decompressing (statdecompressrow())", EXIT_CODING);
        const std::size_t F = window.fetched(reader);
        if (F > S) errorexit("error decompressing image", EXIT_CODING);
        if (window.ended && reader.bitposition() > static_cast<int64_t>(window.datalen) * 8)
            errorexit("error decompressing image", EXIT_CODING);
        if (S - F < margin && !window.ended) {
            std::memmove(compressedrow, compressedrow + F, S - F);
            reader.ptr = 0;
            window.fill(S - F);
        }
        if (width > 0) context = decorelatedrow[0];

        const void* row = currow;
        if (filerow) {
            detail::samplestofile(currow, filerow, width, bytespersample);
            row = filerow;
        }
        if (out.write(row, rowbytes) != rowbytes)
            errorexit("error writting pixels to outfile", EXIT_CODING);
        std::swap(pervrow, currow);
    }
    statfree(coder);
}

}  // namespace

void decompress8bpp(const Settings& s, InStream& in, OutStream& out) {
    runrowloop<decompressrows<uint8_t>>(s, in, out);
}
void decompressgeneric(const Settings& s, InStream& in, OutStream& out) {
    runrowloop<decompressrows<uint16_t>>(s, in, out);
}

void runpipeline(const Settings& s, InStream& in, OutStream& out) {
    const bool generic = s.bpp > 8 || s.generic8bpp;
    if (s.f_compress) {
        if (generic) compressgeneric(s, in, out);
        else compress8bpp(s, in, out);
    } else {
        if (generic) decompressgeneric(s, in, out);
        else decompress8bpp(s, in, out);
    }
}

const char* writeerrormessage(const Settings& s) {
    if (!s.f_compress) return "error writting pixels to outfile";
    return s.decoronly ? "error writting decorelated pixels to outfile"
                       : "error writting compressed pixels to outfile";
}

}  // namespace vorken
