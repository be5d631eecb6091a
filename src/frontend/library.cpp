// The embeddable interface: the same runs as the command line, on memory or
// named files, with failures handed back as vorken::Error.
#include <algorithm>
#include <cstring>

#include "formats/streams.hpp"
#include "frontend/errors.hpp"
#include "frontend/run.hpp"
#include "frontend/settings.hpp"
#include "vorken/vorken.hpp"

namespace vorken {

namespace {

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

Settings decompresssettings() {
    Settings s;
    s.f_compress = 0;
    return s;
}

// The PGM file an image stands for.
std::vector<uint8_t> topgm(const Image& image) {
    if (image.width <= 0 || image.height <= 0 || image.bpp < 1 || image.bpp > 16)
        errorexit("error in PGMP5 header", EXIT_HEADER);
    const std::size_t count = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
    if (image.samples.size() != count) errorexit("error reading pixels from infile", EXIT_CODING);
    const std::string header = "P5\n" + std::to_string(image.width) + " " +
                               std::to_string(image.height) + "\n" +
                               std::to_string((1 << image.bpp) - 1) + "\n";
    const int bytes = image.bpp > 8 ? 2 : 1;
    std::vector<uint8_t> pgm(header.begin(), header.end());
    pgm.reserve(header.size() + count * bytes);
    const uint32_t mask = (1u << image.bpp) - 1;
    for (uint16_t v : image.samples) {
        if (v > mask) errorexit("pixel value out of range in infile", EXIT_CODING);
        if (bytes == 2) pgm.push_back(static_cast<uint8_t>(v >> 8));
        pgm.push_back(static_cast<uint8_t>(v));
    }
    return pgm;
}

// Room for what decoding `cdf` writes, so the output grows once. Every
// symbol takes at least one bit, so a stream of n bytes restores at most 8n
// samples, whatever its header claims.
std::size_t restoredsize(std::span<const uint8_t> cdf) {
    if (cdf.size() < 16) return 0;
    const std::size_t width = (cdf[4] << 8) | cdf[5], height = (cdf[6] << 8) | cdf[7];
    const std::size_t bytes = cdf[8] > 8 ? 2 : 1;
    return 32 + std::min(width * height, 8 * (cdf.size() - 16)) * bytes;
}

}  // namespace

std::vector<uint8_t> compresspgm(std::span<const uint8_t> pgm, const Params& params) {
    Settings s = compresssettings(params);
    MemoryInStream in(pgm);
    std::vector<uint8_t> cdf;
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

std::vector<uint8_t> compress(const Image& image, const Params& params) {
    return compresspgm(topgm(image), params);
}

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
    if (s.bpp > 8) {
        for (std::size_t i = 0; i < count; ++i)
            image.samples[i] = static_cast<uint16_t>((rows[2 * i] << 8) | rows[2 * i + 1]);
    } else {
        for (std::size_t i = 0; i < count; ++i) image.samples[i] = rows[i];
    }
    return image;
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
