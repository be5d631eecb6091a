// The embeddable interface: the same runs as the command line, on memory or
// named files, with failures handed back as vorken::Error.
#include <algorithm>
#include <cstring>

#include "formats/headers.hpp"
#include "formats/streams.hpp"
#include "frontend/errors.hpp"
#include "frontend/run.hpp"
#include "frontend/settings.hpp"
#include "vorken/vorken.hpp"

namespace vorken {

namespace {

// Carries over the coding parameters alone; every other setting keeps its default, and the image's
// size and depth come from the PGM header during the run.
Settings compresssettings(const Params& p) {
    Settings s;
    s.f_compress = 1;
    s.pred = p.pred;
    s.evol = p.evol;
    s.trigger = p.trigger;
    s.maxclen = p.maxclen;
    s.wmistart = p.wmistart;
    s.wmimax = p.wmimax;
    s.wminext = p.wminext;
    return s;
}

// No coding parameters are set here, because decoding takes them from the compressed stream's own
// header.
Settings decompresssettings() {
    Settings s;
    s.f_compress = 0;
    return s;
}

// The PGM file an image stands for. A sample above the depth is left for
// compression to find, in its row and after the parameters, as it would in
// a file; one that no byte holds stands as 255 and sets `overflow`.
std::vector<uint8_t> topgm(const Image& image, bool& overflow) {
    // Must precede the size computation below: a negative width or height would turn into a huge
    // count once cast to size_t.
    if (image.width <= 0 || image.height <= 0 || image.bpp < 1 || image.bpp > 16)
        errorexit("error in PGMP5 header", EXIT_HEADER);
    const std::size_t count = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
    if (image.samples.size() != count) errorexit("error reading pixels from infile", EXIT_CODING);
    // The maxval follows from the depth: 12 bits give (1 << 12) - 1 = 4095, and 16 bits give
    // 65535.
    const std::string header = "P5\n" + std::to_string(image.width) + " " +
                               std::to_string(image.height) + "\n" +
                               std::to_string((1 << image.bpp) - 1) + "\n";
    const int bytes = image.bpp > 8 ? 2 : 1;
    std::vector<uint8_t> pgm(header.begin(), header.end());
    pgm.reserve(header.size() + count * bytes);
    overflow = false;
    for (uint16_t v : image.samples) {
        // Two-byte samples go high byte first, as PGM has them: 0x0123 is stored as 01 23. Depths
        // up to 8 skip this byte.
        if (bytes == 2) pgm.push_back(static_cast<uint8_t>(v >> 8));
        overflow |= bytes == 1 && v > 255;
        pgm.push_back(static_cast<uint8_t>(bytes == 1 && v > 255 ? 255 : v));
    }
    return pgm;
}

// Room for what decoding `cdf` writes, so the output grows once. Every
// symbol takes at least one bit, so a stream of n bytes restores at most 8n
// samples, whatever its header claims.
std::size_t restoredsize(std::span<const uint8_t> cdf) {
    // Keeps the header bytes read below within the span, and the subtraction of 16 from wrapping
    // around.
    if (cdf.size() < 16) return 0;
    const std::size_t width = (cdf[4] << 8) | cdf[5], height = (cdf[6] << 8) | cdf[7];
    const std::size_t bytes = cdf[8] > 8 ? 2 : 1;
    // The 32 leaves room for the longest PGM header, 21 bytes for a 65535 by 65535 image. For
    // example, 116 bytes claiming 1000 by 1000 samples at 12 bits reserve 32 + min(1000000, 800) *
    // 2 = 1632 bytes.
    return 32 + std::min(width * height, 8 * (cdf.size() - 16)) * bytes;
}

}  // namespace

std::vector<uint8_t> compresspgm(std::span<const uint8_t> pgm, const Params& params) {
    Settings s = compresssettings(params);
    MemoryInStream in(pgm);
    std::vector<uint8_t> cdf;
    // Only a starting capacity: half the input plus a little for tiny images. Output that turns
    // out larger makes the vector grow.
    cdf.reserve(pgm.size() / 2 + 64);
    MemoryOutStream out(cdf);
    runstreams(s, in, out);
    return cdf;
}

std::vector<uint8_t> decompresspgm(std::span<const uint8_t> cdf) {
    Settings s = decompresssettings();
    MemoryInStream in(cdf);
    std::vector<uint8_t> pgm;
    pgm.reserve(restoredsize(cdf));
    MemoryOutStream out(pgm);
    runstreams(s, in, out);
    return pgm;
}

// Turns the image into a PGM in memory and compresses that, so both entry points share one path.
// The overflow flag is looked at only after compression, so an error found there, such as a bad
// parameter, is reported first.
std::vector<uint8_t> compress(const Image& image, const Params& params) {
    bool overflow = false;
    std::vector<uint8_t> cdf = compresspgm(topgm(image, overflow), params);
    // 255 is in range at 8 bits: the sample it stood for is not.
    if (overflow) errorexit("pixel value out of range in infile", EXIT_CODING);
    return cdf;
}

// Decodes to bare sample rows in memory, then widens them to 16-bit samples. The size and depth
// are read from the settings only after the run, which fills them in from the stream's header.
Image decompress(std::span<const uint8_t> cdf) {
    Settings s = decompresssettings();
    MemoryInStream in(cdf);
    std::vector<uint8_t> rows;
    rows.reserve(restoredsize(cdf));
    MemoryOutStream out(rows);
    s.noheader = 1;  // the sample rows alone
    runstreams(s, in, out);
    Image image{s.width, s.height, s.bpp, {}};
    const std::size_t count = static_cast<std::size_t>(s.width) * static_cast<std::size_t>(s.height);
    image.samples.resize(count);
    // Depths above 8 arrive as two bytes per sample, high byte first, so sample i sits at bytes 2i
    // and 2i + 1; the others take one byte each.
    if (s.bpp > 8) {
        for (std::size_t i = 0; i < count; ++i)
            image.samples[i] = static_cast<uint16_t>((rows[2 * i] << 8) | rows[2 * i + 1]);
    } else {
        for (std::size_t i = 0; i < count; ++i) image.samples[i] = rows[i];
    }
    return image;
}

// Interim forms of the buffer interface over the Image functions.
namespace {

// Gathers rows that may lie apart in the caller's buffer into a packed Image, then compresses
// that. The stride counts samples, not bytes, and 0 means rows that touch.
template <typename T>
std::vector<uint8_t> compressview(std::span<const T> samples, const Geometry& g, const Params& params,
                                  std::ptrdiff_t stride) {
    if (g.width <= 0 || g.height <= 0 || g.bpp < 1 || g.bpp > 16 || (sizeof(T) == 1 && g.bpp > 8))
        errorexit("error in PGMP5 header", EXIT_HEADER);
    if (stride == 0) stride = g.width;
    if (stride < g.width) errorexit("error reading pixels from infile", EXIT_CODING);
    // The last row needs no padding after it: width 4, height 3 and stride 6 need 6 * 2 + 4 = 16
    // samples, not 18. The stride was checked first, so the cast never sees a negative one.
    const std::size_t need = static_cast<std::size_t>(stride) * (g.height - 1) + g.width;
    if (samples.size() < need) errorexit("error reading pixels from infile", EXIT_CODING);
    Image image{g.width, g.height, g.bpp, {}};
    image.samples.reserve(static_cast<std::size_t>(g.width) * g.height);
    for (int y = 0; y < g.height; ++y)
        for (int x = 0; x < g.width; ++x) image.samples.push_back(samples[static_cast<std::size_t>(y) * stride + x]);
    return compress(image, params);
}

// Checks the header's geometry against the pixel limit, the sample type and the caller's buffer
// before any sample is decoded. A maxpixels of 0 sets no limit.
template <typename T>
Info decompressview(std::span<const uint8_t> cdf, std::span<T> samples, std::ptrdiff_t stride,
                    const Options& options) {
    const Info i = info(cdf);
    const Geometry& g = i.geometry;
    if (options.maxpixels != 0 && static_cast<std::uint64_t>(g.width) * g.height > options.maxpixels)
        errorexit("width*height>maxpixels", EXIT_PARAMS);
    if (sizeof(T) == 1 && g.bpp > 8) errorexit("error writting pixels to outfile", EXIT_CODING);
    if (stride == 0) stride = g.width;
    const std::size_t need =
        g.height == 0 || g.width == 0 ? 0 : static_cast<std::size_t>(stride) * (g.height - 1) + g.width;
    // The stride is tested first, so a need computed from a negative stride is never relied on.
    if (stride < g.width || samples.size() < need) errorexit("error writting pixels to outfile", EXIT_CODING);
    // Decoding into a separate image first means that a stream failing midway leaves the caller's
    // samples untouched.
    const Image image = decompress(cdf);
    for (int y = 0; y < g.height; ++y)
        for (int x = 0; x < g.width; ++x)
            samples[static_cast<std::size_t>(y) * stride + x] =
                static_cast<T>(image.samples[static_cast<std::size_t>(y) * g.width + x]);
    return i;
}

}  // namespace

std::vector<uint8_t> compress(std::span<const uint8_t> samples, const Geometry& geometry, const Params& params,
                              std::ptrdiff_t stride) {
    return compressview(samples, geometry, params, stride);
}
std::vector<uint8_t> compress(std::span<const uint16_t> samples, const Geometry& geometry, const Params& params,
                              std::ptrdiff_t stride) {
    return compressview(samples, geometry, params, stride);
}
Info decompress(std::span<const uint8_t> cdf, std::span<uint8_t> samples, std::ptrdiff_t stride,
                const Options& options) {
    return decompressview(cdf, samples, stride, options);
}
Info decompress(std::span<const uint8_t> cdf, std::span<uint16_t> samples, std::ptrdiff_t stride,
                const Options& options) {
    return decompressview(cdf, samples, stride, options);
}

// Looks at no more than the first 16 bytes and decodes no samples, so its cost does not depend on
// the image's size. The header's values pass checkparams before they are returned.
Info info(std::span<const uint8_t> cdf) {
    Settings s = decompresssettings();
    MemoryInStream in(cdf.first(std::min<std::size_t>(cdf.size(), 16)));
    readcdfheader(in, s);
    checkparams(s);
    // Filled by position, geometry first and then the parameters, so the order here must follow
    // the order of the fields in those structs.
    return {{s.width, s.height, s.bpp},
            {s.pred, s.evol, s.trigger, s.maxclen, s.wmistart, s.wmimax, s.wminext}};
}

// Picks the sample type from the depth: bytes up to 8 bits, 16-bit values above. The header is
// read here to size the vector and again by the decompress overload, which also applies the
// options.
OwnedImage decompressimage(std::span<const uint8_t> cdf, const Options& options) {
    const Info i = info(cdf);
    OwnedImage out{i, {}};
    const std::size_t n = static_cast<std::size_t>(i.geometry.width) * i.geometry.height;
    if (i.geometry.bpp <= 8) {
        std::vector<uint8_t> v(n);
        // Stride 0 asks for packed rows, which is what a vector of exactly width * height samples
        // holds.
        decompress(cdf, std::span<uint8_t>(v), 0, options);
        out.samples = std::move(v);
    } else {
        std::vector<uint16_t> v(n);
        decompress(cdf, std::span<uint16_t>(v), 0, options);
        out.samples = std::move(v);
    }
    return out;
}

void compressfile(const std::string& pgmpath, const std::string& cdfpath, const Params& params) {
    Settings s = compresssettings(params);
    s.infilename = pgmpath;
    s.outfilename = cdfpath;
    runfiles(s, nullptr);
}

void decompressfile(const std::string& cdfpath, const std::string& pgmpath) {
    Settings s = decompresssettings();
    s.infilename = cdfpath;
    s.outfilename = pgmpath;
    runfiles(s, nullptr);
}

}  // namespace vorken
