// The embeddable interface: the same runs as the command line, on caller
// buffers, memory or named files, with failures handed back as vorken::Error.
//
// Caller buffers feed the row loops directly: rows of the pipeline's sample
// type are read and written where they lie, so the only memory a call adds
// is its output and a few rows.
#include <algorithm>
#include <new>

#include "common/errors.hpp"
#include "common/limits.hpp"
#include "formats/bandindex.hpp"
#include "formats/headers.hpp"
#include "formats/streams.hpp"
#include "library/files.hpp"
#include "library/run.hpp"
#include "pipeline/autoparams.hpp"
#include "pipeline/pipelines.hpp"
#include "pipeline/threaded/threads.hpp"
#include "pipeline/trailed.hpp"
#include "vorken/vorken.hpp"

namespace vorken {

namespace {

// Runs f, turning an allocation failure into the coding error the command
// line reports for it.
template <typename F>
auto guarded(F&& f) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        throw Error(NOMEMORY, EXIT_CODING);
    }
}

// What a compressed file's header holds.
struct Header {
    Geometry geometry;
    Params params;
};

// The header of a compressed file, read and validated as decompression does.
Header readheader(std::span<const uint8_t> cdf) {
    Header h;
    MemoryInStream in(cdf.first(std::min<std::size_t>(cdf.size(), CDFHEADERSIZE)));
    readcdfheader(in, h.geometry, h.params);
    checkcodecparams(h.geometry, h.params);
    return h;
}

// The settings of a compression of a PGM stream or file.
RunSettings compressing(const Params& p, const Options& options) {
    RunSettings s;
    s.f_compress = 1;
    s.params = p;
    s.check = options.check;
    s.index = options.index;
    return s;
}

// Samples between the first of the buffer and the last sample of the last
// row, for rows `stride` apart; 0 for an empty image.
std::size_t extent(const Geometry& g, std::size_t stride) {
    if (g.width <= 0 || g.height <= 0) return 0;
    return stride * static_cast<std::size_t>(g.height - 1) + static_cast<std::size_t>(g.width);
}

std::size_t rowstride(const Geometry& g, std::ptrdiff_t stride) {
    return stride == 0 ? static_cast<std::size_t>(std::max(g.width, 0)) : static_cast<std::size_t>(stride);
}

std::size_t pixelcount(const Geometry& g) {
    return static_cast<std::size_t>(g.width) * static_cast<std::size_t>(g.height);
}

// Calls f(tag) with a value of the row type the depth uses.
template <typename F>
void withrowtype(int bpp, F&& f) {
    if (usesgenericrows(bpp, false)) f(uint16_t{});
    else f(uint8_t{});
}

// The settings of a compression from a caller's buffer, checked in the
// order a file's would be: geometry, parameters, then the samples' room.
// Returns the row stride in samples.
template <typename U>
std::size_t checkbuffer(std::span<const U> samples, const Geometry& g, const Params& p, std::ptrdiff_t stride) {
    // The geometry a PGM header could not carry is refused as such.
    if (g.width <= 0 || g.height <= 0 || g.bpp < 1 || g.bpp > MAXbpp)
        errorexit("error in PGMP5 header", EXIT_HEADER);
    checkcodecparams(g, p);
    // Bytes hold at most 8 bits.
    if (sizeof(U) == 1 && g.bpp > 8) errorexit("pixel value out of range in infile", EXIT_CODING);
    const std::size_t step = rowstride(g, stride);
    if (stride < 0 || step < static_cast<std::size_t>(g.width) || samples.size() < extent(g, step))
        errorexit("error reading pixels from infile", EXIT_CODING);
    return step;
}

// Compresses a caller's samples into `out`.
template <typename U>
void compressbuffer(std::span<const U> samples, const Geometry& g, const Params& p, std::ptrdiff_t stride,
                    const Options& options, OutStream& out) {
    const std::size_t step = checkbuffer(samples, g, p, stride);
    writecdfheader(out, g, p);
    const auto w = static_cast<std::size_t>(g.width);
    withrowtype(g.bpp, [&](auto tag) {
        using T = decltype(tag);
        BufferRowSource<T, U> rows(samples.data(), w, step);
        compresschecked<T>(g, p, false, rows, out, runthreads(options.threads),
                           options.check ? static_cast<int>((1u << g.bpp) - 1) : 0, options.index);
    });
}

template <typename U>
std::vector<uint8_t> compressbuffer(std::span<const U> samples, const Geometry& g, const Params& p,
                                    std::ptrdiff_t stride, const Options& options) {
    return guarded([&] {
        std::vector<uint8_t> cdf;
        // Room for the usual case, in which the file is smaller than the
        // samples; pages never written cost nothing.
        if (g.width > 0 && g.height > 0 && g.width <= MAXdimension && g.height <= MAXdimension)
            cdf.reserve(CDFHEADERSIZE + pixelcount(g) * pgmbytespersample(g.bpp));
        MemoryOutStream out(cdf);
        compressbuffer(samples, g, p, stride, options, out);
        return cdf;
    });
}

template <typename U>
std::size_t compressintobuffer(std::span<uint8_t> out, std::span<const U> samples, const Geometry& g,
                               const Params& p, std::ptrdiff_t stride, const Options& options) {
    return guarded([&] {
        BufferOutStream to(out);
        compressbuffer(samples, g, p, stride, options, to);
        return to.size();
    });
}

// -auto's choice for a caller's samples. Samples above the depth are cut to
// it here; compressing refuses them anyway.
template <typename U>
Params choosebuffer(std::span<const U> samples, const Geometry& g, const Params& base, std::ptrdiff_t stride) {
    return guarded([&] {
        const std::size_t step = checkbuffer(samples, g, base, stride);
        const uint32_t mask = (1u << g.bpp) - 1;
        auto copyrow = [&](int r, auto* row) {
            const U* from = samples.data() + static_cast<std::size_t>(r) * step;
            for (int i = 0; i < g.width; ++i)
                row[i] = static_cast<std::remove_pointer_t<decltype(row)>>(from[i] & mask);
        };
        const SamplePlan plan = sampleplan(g.width, g.height, g.bpp);
        const PredEvol choice = usesgenericrows(g.bpp, false)
                                    ? choosepredevol(g, base, plan, SampleRows16(copyrow))
                                    : choosepredevol(g, base, plan, SampleRows8(copyrow));
        Params p = base;
        p.pred = choice.pred;
        p.evol = choice.evol;
        return p;
    });
}

// The input after the header; the file's trailer, if any, at its end.
MemoryInStream streamof(std::span<const uint8_t> cdf) {
    return MemoryInStream(cdf.subspan(std::min<std::size_t>(cdf.size(), CDFHEADERSIZE)));
}

// What a decoding call lets follow the stream: with options.check, a valid
// trailer must.
TrailerRule trailerrule(const Options& options) {
    return options.check ? TrailerRule::required : TrailerRule::lenient;
}

// Decodes the stream behind the header `h` into `sink`, verified against
// the file's trailer when it has one.
template <typename T>
void decodeinto(const Header& h, std::span<const uint8_t> cdf, RowSink<T>& sink, int threads = 1,
                TrailerRule rule = TrailerRule::lenient) {
    MemoryInStream in = streamof(cdf);
    TrailedInput trailed(in, h.geometry, h.params, rule);
    decodechecked<T>(h.geometry, h.params, trailed, sink, threads);
}

// The header's contents and what the trailer adds: a valid trailer whose
// maxval has the header's depth, at the end or before a band index.
Info infoof(const Header& h, std::span<const uint8_t> cdf) {
    Info info{h.geometry, h.params, false, static_cast<int>((1u << h.geometry.bpp) - 1)};
    if (cdf.size() < static_cast<std::size_t>(CDFHEADERSIZE)) return info;
    cdf = cdf.first(cdf.size() - static_cast<std::size_t>(indexat(cdf.subspan(CDFHEADERSIZE))));
    if (cdf.size() < static_cast<std::size_t>(CDFHEADERSIZE) + TRAILERSIZE) return info;
    const std::optional<Trailer> t = parsetrailer(cdf.data() + cdf.size() - TRAILERSIZE);
    if (t && bitlength(static_cast<uint32_t>(t->maxval)) == h.geometry.bpp) {
        info.checked = true;
        info.maxval = t->maxval;
    }
    return info;
}

// A stream of n bytes holds at most 8n codewords, one per sample, so a
// header that claims more samples cannot belong to a complete stream. Such
// a file is decoded without keeping its rows, for the failure it ends with,
// before any memory for its samples is taken.
void refuseimpossiblesize(const Header& h, std::span<const uint8_t> cdf, TrailerRule rule) {
    const std::size_t stream = cdf.size() > CDFHEADERSIZE ? cdf.size() - CDFHEADERSIZE : 0;
    if (pixelcount(h.geometry) <= 8 * stream) return;
    withrowtype(h.geometry.bpp, [&](auto tag) {
        DiscardRowSink<decltype(tag)> sink;
        decodeinto(h, cdf, sink, 1, rule);
    });
}

void checklimit(const Geometry& g, const Options& options) {
    if (options.maxpixels != 0 && pixelcount(g) > options.maxpixels)
        errorexit("width*height>maxpixels", EXIT_PARAMS);
}

template <typename U>
Info decompressbuffer(std::span<const uint8_t> cdf, std::span<U> samples, std::ptrdiff_t stride,
                      const Options& options) {
    return guarded([&] {
        const Header h = readheader(cdf);
        const Geometry& g = h.geometry;
        checklimit(g, options);
        const std::size_t step = rowstride(g, stride);
        if ((sizeof(U) == 1 && g.bpp > 8) || stride < 0 || step < static_cast<std::size_t>(g.width) ||
            samples.size() < extent(g, step))
            errorexit("error writting pixels to outfile", EXIT_CODING);
        const auto w = static_cast<std::size_t>(g.width);
        withrowtype(g.bpp, [&](auto tag) {
            using T = decltype(tag);
            BufferRowSink<T, U> rows(samples.data(), w, step);
            decodeinto(h, cdf, rows, runthreads(options.threads), trailerrule(options));
        });
        return infoof(h, cdf);
    });
}

}  // namespace

std::vector<uint8_t> compress(std::span<const uint8_t> samples, const Geometry& geometry, const Params& params,
                              std::ptrdiff_t stride, const Options& options) {
    return compressbuffer(samples, geometry, params, stride, options);
}

std::vector<uint8_t> compress(std::span<const uint16_t> samples, const Geometry& geometry, const Params& params,
                              std::ptrdiff_t stride, const Options& options) {
    return compressbuffer(samples, geometry, params, stride, options);
}

Info decompress(std::span<const uint8_t> cdf, std::span<uint8_t> samples, std::ptrdiff_t stride,
                const Options& options) {
    return decompressbuffer(cdf, samples, stride, options);
}

Info decompress(std::span<const uint8_t> cdf, std::span<uint16_t> samples, std::ptrdiff_t stride,
                const Options& options) {
    return decompressbuffer(cdf, samples, stride, options);
}

Params chooseparams(std::span<const uint8_t> samples, const Geometry& geometry, const Params& base,
                    std::ptrdiff_t stride) {
    return choosebuffer(samples, geometry, base, stride);
}

Params chooseparams(std::span<const uint16_t> samples, const Geometry& geometry, const Params& base,
                    std::ptrdiff_t stride) {
    return choosebuffer(samples, geometry, base, stride);
}

std::size_t compressinto(std::span<uint8_t> out, std::span<const uint8_t> samples, const Geometry& geometry,
                         const Params& params, std::ptrdiff_t stride, const Options& options) {
    return compressintobuffer(out, samples, geometry, params, stride, options);
}

std::size_t compressinto(std::span<uint8_t> out, std::span<const uint16_t> samples, const Geometry& geometry,
                         const Params& params, std::ptrdiff_t stride, const Options& options) {
    return compressintobuffer(out, samples, geometry, params, stride, options);
}

std::size_t compressbound(const Geometry& geometry, const Params& params, const Options& options) {
    const Geometry& g = geometry;
    if (g.width < 1 || g.height < 1 || g.width > MAXdimension || g.height > MAXdimension || g.bpp < 1 ||
        g.bpp > MAXbpp || params.maxclen < 1 || params.maxclen > MAXmaxclen)
        return 0;
    // Each sample is one codeword of at most maxclen bits; the stream ends
    // with its last bits rounded up to a byte.
    const uint64_t bits = static_cast<uint64_t>(g.width) * static_cast<uint64_t>(g.height) *
                          static_cast<uint64_t>(params.maxclen);
    // The band index, with as many buckets as any model structure has.
    const uint64_t index = options.index ? INDEXHEAD + INDEXWRITTEN * indexentrysize(g.bpp, INDEXMAXBUCKETS) + INDEXFOOT : 0;
    const uint64_t bytes = CDFHEADERSIZE + (bits + 7) / 8 + (options.check ? TRAILERSIZE : 0) + index;
    return bytes > SIZE_MAX ? 0 : static_cast<std::size_t>(bytes);
}

Info verify(std::span<const uint8_t> cdf, const Options& options) {
    return guarded([&] {
        const Header h = readheader(cdf);
        checklimit(h.geometry, options);
        withrowtype(h.geometry.bpp, [&](auto tag) {
            DiscardRowSink<decltype(tag)> sink;
            decodeinto(h, cdf, sink, runthreads(options.threads));
        });
        return infoof(h, cdf);
    });
}

Info info(std::span<const uint8_t> cdf) {
    return guarded([&] { return infoof(readheader(cdf), cdf); });
}

OwnedImage decompressimage(std::span<const uint8_t> cdf, const Options& options) {
    return guarded([&] {
        const Header h = readheader(cdf);
        const Geometry& g = h.geometry;
        checklimit(g, options);
        refuseimpossiblesize(h, cdf, trailerrule(options));
        OwnedImage image{infoof(h, cdf), {}};
        withrowtype(g.bpp, [&](auto tag) {
            using T = decltype(tag);
            std::vector<T> samples(pixelcount(g));
            const auto w = static_cast<std::size_t>(g.width);
            BufferRowSink<T, T> rows(samples.data(), w, w);
            decodeinto(h, cdf, rows, runthreads(options.threads), trailerrule(options));
            image.samples = std::move(samples);
        });
        return image;
    });
}

std::vector<uint8_t> compress(const Image& image, const Params& params) {
    const Geometry g{image.width, image.height, image.bpp};
    // The samples must fill the image exactly.
    if (g.width > 0 && g.height > 0 && image.samples.size() != pixelcount(g))
        errorexit("error reading pixels from infile", EXIT_CODING);
    return compressbuffer(std::span<const uint16_t>(image.samples), g, params, 0, {});
}

Image decompress(std::span<const uint8_t> cdf) {
    return guarded([&] {
        const Header h = readheader(cdf);
        const Geometry& g = h.geometry;
        refuseimpossiblesize(h, cdf, TrailerRule::lenient);
        Image image{g.width, g.height, g.bpp, std::vector<uint16_t>(pixelcount(g))};
        const auto w = static_cast<std::size_t>(g.width);
        withrowtype(g.bpp, [&](auto tag) {
            BufferRowSink<decltype(tag), uint16_t> rows(image.samples.data(), w, w);
            decodeinto(h, cdf, rows);
        });
        return image;
    });
}

std::vector<uint8_t> compresspgm(std::span<const uint8_t> pgm, const Params& params, const Options& options) {
    return guarded([&] {
        RunSettings s = compressing(params, options);
        MemoryInStream in(pgm);
        std::vector<uint8_t> cdf;
        cdf.reserve(pgm.size() + CDFHEADERSIZE);
        MemoryOutStream out(cdf);
        runstreams(s, in, out);
        return cdf;
    });
}

std::vector<uint8_t> decompresspgm(std::span<const uint8_t> cdf) { return decompresspgm(cdf, {}); }

std::vector<uint8_t> decompresspgm(std::span<const uint8_t> cdf, const Options& options) {
    return guarded([&] {
        const Header h = readheader(cdf);
        refuseimpossiblesize(h, cdf, trailerrule(options));
        RunSettings s;
        s.check = options.check;
        s.threads = options.threads;
        MemoryInStream in(cdf);
        std::vector<uint8_t> pgm;
        pgm.reserve(32 + pixelcount(h.geometry) * pgmbytespersample(h.geometry.bpp));
        MemoryOutStream out(pgm);
        runstreams(s, in, out);
        return pgm;
    });
}

void compressfile(const std::string& pgmpath, const std::string& cdfpath, const Params& params,
                  const Options& options) {
    guarded([&] {
        RunSettings s = compressing(params, options);
        runfiles(s, pgmpath, cdfpath, {});
    });
}

void decompressfile(const std::string& cdfpath, const std::string& pgmpath) { decompressfile(cdfpath, pgmpath, {}); }

void decompressfile(const std::string& cdfpath, const std::string& pgmpath, const Options& options) {
    guarded([&] {
        RunSettings s;
        s.check = options.check;
        s.threads = options.threads;
        runfiles(s, cdfpath, pgmpath, {});
    });
}

}  // namespace vorken
