// The library's interfaces: buffers of 8- and 16-bit samples with a row
// stride, the owning image, the header reader and the first edition's
// Image, in both directions. Each is held to the same run through the PGM
// form of the same image, which the other targets check on their own.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "common/errors.hpp"
#include "harness.hpp"
#include "harnessutil.hpp"
#include "vorken/vorken.hpp"

namespace vorkenfuzz {

using namespace detail;

namespace {

// A library call's result: success, or the failure it threw.
struct Result {
    bool ok = false;
    int code = 0;
    std::string message;
};

template <typename F>
Result attempt(F&& f) {
    Result r;
    try {
        f();
        r.ok = true;
    } catch (const vorken::Error& e) {
        r.code = e.code();
        r.message = e.message();
    }
    return r;
}

std::string describe(const Result& r) {
    return r.ok ? std::string("success") : "error " + std::to_string(r.code) + " \"" + r.message + "\"";
}

bool same(const Result& r, const Outcome& o) {
    return r.ok == o.ok && (o.ok || (r.code == o.code && r.message == o.message));
}

// The failures of a caller's buffer that does not fit the image.
const Failure shortinput{vorken::EXIT_CODING, "error reading pixels from infile"};
const Failure badgeometry{vorken::EXIT_HEADER, "error in PGMP5 header"};
const Failure narrowtype{vorken::EXIT_CODING, "pixel value out of range in infile"};
const Failure shortoutput{vorken::EXIT_CODING, "error writting pixels to outfile"};
const Failure overlimit{vorken::EXIT_PARAMS, "width*height>maxpixels"};

bool is(const Result& r, const Failure& f) { return !r.ok && r.code == f.first && r.message == f.second; }

// The heap a call that refuses from the header alone may take: the error
// it throws, nothing that grows with the image.
constexpr std::size_t refusal = 4096;

// The heap a decode may take besides its output: the input window (16 KB,
// or 64 bytes per sample of a row), a few rows of samples and symbols, and
// the model. Nothing that grows with the height.
std::size_t decodeheap(int width) { return 32768 + 84 * std::size_t(std::max(width, 0)); }

// Samples the harness never writes into a buffer: whatever a call leaves
// there outside the image's rows was written by it.
template <typename T>
constexpr T canary = static_cast<T>(0xA5C3);

// Decoding a samples buffer of type T, with a stride and a limit.
template <typename T>
std::string decodeinto(std::span<const uint8_t> cdf, const Outcome& reference, const Result& header,
                       const vorken::Info& info, uint8_t layout, uint8_t limit) {
    const vorken::Geometry& g = info.geometry;
    const uint64_t count = uint64_t(g.width) * uint64_t(g.height);
    // Decoding restores at most 8 samples per byte of stream; a buffer for
    // more is never needed, and the harness allocates none.
    const uint64_t affordable = 8 * uint64_t(cdf.size() > 16 ? cdf.size() - 16 : 0) + 64;

    std::ptrdiff_t stride = 0;
    switch ((layout >> 1) & 3) {
        case 0: stride = 0; break;
        case 1: stride = g.width; break;
        case 2: stride = g.width + 1 + (layout >> 5); break;
        case 3: stride = (layout & 0x20) ? g.width - 1 : 2 * g.width + 3; break;
    }
    const std::ptrdiff_t step = stride == 0 ? g.width : stride;
    uint64_t need = count == 0 ? 0 : uint64_t(step) * uint64_t(g.height - 1) + uint64_t(g.width);
    if (step < g.width) need = count;  // a stride too small has no size that fits
    uint64_t size = need;
    if (layout & 0x08) size = need == 0 ? 0 : need - 1;  // one sample short
    if (layout & 0x10) size += 5;                        // room after the last row

    vorken::Options options;
    switch (limit & 3) {
        case 0: options.maxpixels = 0; break;
        case 1: options.maxpixels = count > 0 ? count - 1 : 0; break;
        case 2: options.maxpixels = count; break;
        case 3: options.maxpixels = uint64_t(limit >> 2) * (limit >> 2); break;
    }
    const bool limited = options.maxpixels != 0 && count > options.maxpixels;
    // Over the limit, a buffer too small is refused all the same.
    if (header.ok && limited && size > affordable) size = 0;
    if (header.ok && !limited && size > affordable) {
        // No buffer that large: the limit must refuse such a header before
        // anything is allocated.
        options.maxpixels = affordable;
        if (count <= affordable) return "";
        std::vector<T> none;
        const HeapMeter meter;
        const Result r = attempt([&] { vorken::decompress(cdf, std::span<T>(none), 0, options); });
        if (!is(r, overlimit)) return "a header over the limit gave " + describe(r);
        const Result o = attempt([&] { vorken::decompressimage(cdf, options); });
        if (!is(o, overlimit)) return "the owning image over the limit gave " + describe(o);
        if (meter.peak() > refusal) return "a refusal took " + std::to_string(meter.peak()) + " bytes";
        return "";
    }

    std::vector<T> buffer(size, canary<T>);
    vorken::Info got;
    const HeapMeter meter;
    const Result r = attempt([&] { got = vorken::decompress(cdf, std::span<T>(buffer), stride, options); });
    const std::size_t used = meter.peak();
    const std::string what = std::string(sizeof(T) == 1 ? "an 8" : "a 16") + "-bit buffer, stride " +
                             std::to_string(stride) + ", " + std::to_string(size) + " samples, limit " +
                             std::to_string(options.maxpixels) + ": ";

    // Failures a call finds from the header, before it decodes: any one of
    // those that apply, with the buffer untouched.
    std::vector<Failure> early;
    if (header.ok) {
        if (limited) early.push_back(overlimit);
        if (sizeof(T) == 1 && g.bpp > 8) early.push_back(shortoutput);
        if (step < g.width || size < need) early.push_back(shortoutput);
    }
    const bool untouched = std::all_of(buffer.begin(), buffer.end(), [](T v) { return v == canary<T>; });
    if (!header.ok) {
        if (r.ok || r.code != header.code || r.message != header.message)
            return what + "a bad header gave " + describe(r) + ", not " + describe(header);
        return untouched ? "" : what + "a bad header wrote samples";
    }
    if (!early.empty()) {
        if (std::none_of(early.begin(), early.end(), [&](const Failure& f) { return is(r, f); }))
            return what + "gave " + describe(r) + " where it does not fit";
        if (used > refusal) return what + "a refusal took " + std::to_string(used) + " bytes";
        return untouched ? "" : what + "a refused call wrote samples";
    }
    if (!same(r, reference)) return what + "gave " + describe(r) + ", the stream " + detail::describe(reference);
    if (used > decodeheap(g.width)) return what + "the decode took " + std::to_string(used) + " bytes of heap";

    // Only the image's rows are written, on success and on failure.
    for (uint64_t i = 0; i < buffer.size(); ++i) {
        const bool inimage = i < need && int64_t(i % uint64_t(step)) < g.width;
        if (!inimage && buffer[i] != canary<T>) return what + "wrote sample " + std::to_string(i) + " outside the rows";
    }
    if (!r.ok) return "";
    if (got.geometry != g || got.params != info.params) return what + "returned another header";

    // The samples are the stream's, and code back to its bits through the
    // same buffer.
    const std::size_t header_size = pgmheader(g.width, g.height, g.bpp, info.maxval).size();
    const int bps = g.bpp > 8 ? 2 : 1;
    for (uint64_t y = 0; y < uint64_t(g.height); ++y)
        for (uint64_t x = 0; x < uint64_t(g.width); ++x) {
            const std::size_t at = header_size + bps * (y * g.width + x);
            const uint32_t v = bps == 1 ? reference.output[at] : (uint32_t{reference.output[at]} << 8) | reference.output[at + 1];
            if (buffer[y * step + x] != v) return what + "sample " + std::to_string(y * g.width + x) + " differs";
        }
    if (count == 0) return "";
    std::vector<uint8_t> encoded;
    const Result e = attempt([&] {
        encoded = vorken::compress(std::span<const T>(buffer), g, info.params, stride);
    });
    if (!e.ok) return what + "the decoded samples do not compress: " + describe(e);
    const std::string problem = codesback(cdf, encoded);
    return problem.empty() ? "" : what + problem;
}

std::string checkdecoding(std::span<const uint8_t> data) {
    if (data.size() < 3) return "";
    const uint8_t layout = data[1], limit = data[2];
    const std::span<const uint8_t> cdf = data.subspan(3);

    Settings d;
    d.f_compress = 0;
    const Outcome reference = run(d, cdf);
    vorken::Info info;
    const Result header = attempt([&] { info = vorken::info(cdf); });
    // The header reader fails exactly as decoding does on the header, and
    // reads what decoding reads.
    const bool headerfailure = !reference.ok && (reference.code == vorken::EXIT_HEADER ||
                                                 reference.code == vorken::EXIT_PARAMS);
    if (header.ok == headerfailure || (!header.ok && !same(header, reference)))
        return "info() gave " + describe(header) + ", decoding " + detail::describe(reference);
    if (header.ok) {
        const Settings& s = reference.settings;
        if (info.geometry != s.geometry || info.params != s.params)
            return "info() read another header";
    }

    std::string problem = (layout & 1) ? decodeinto<uint16_t>(cdf, reference, header, info, layout, limit)
                                       : decodeinto<uint8_t>(cdf, reference, header, info, layout, limit);
    if (!problem.empty()) return problem;
    if (!(limit & 0x80)) return "";

    // The first edition's image and the owning image, when they are small.
    const uint64_t count = uint64_t(info.geometry.width) * uint64_t(info.geometry.height);
    if (header.ok && count > 8 * uint64_t(cdf.size()) + 64) return "";
    vorken::Image image;
    const Result a = attempt([&] { image = vorken::decompress(cdf); });
    if (!same(a, reference)) return "decompress() gave " + describe(a) + ", the stream " + detail::describe(reference);
    std::vector<uint8_t> pgm;
    const Result c = attempt([&] { pgm = vorken::decompresspgm(cdf); });
    if (!same(c, reference) || (c.ok && pgm != reference.output))
        return "decompresspgm() gave " + describe(c) + ", the stream " + detail::describe(reference);
    vorken::OwnedImage owned;
    const HeapMeter meter;
    const Result b = attempt([&] { owned = vorken::decompressimage(cdf); });
    const std::size_t used = meter.peak();
    if (!same(b, reference)) return "decompressimage() gave " + describe(b) + ", the stream " + detail::describe(reference);
    if (!a.ok) return "";
    const vorken::Geometry& g = info.geometry;
    if (used > count * (g.bpp > 8 ? 2 : 1) + decodeheap(g.width))
        return "decompressimage() took " + std::to_string(used) + " bytes of heap";
    if (image.width != g.width || image.height != g.height || image.bpp != g.bpp || image.samples.size() != count)
        return "decompress() returned another geometry";
    if (owned.info.geometry != g || owned.samples.index() != (g.bpp > 8 ? 1u : 0u))
        return "decompressimage() returned another geometry or sample type";
    const std::size_t header_size = pgmheader(g.width, g.height, g.bpp, info.maxval).size();
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = header_size + (g.bpp > 8 ? 2 * i : i);
        const uint32_t v = g.bpp > 8 ? (uint32_t{reference.output[at]} << 8) | reference.output[at + 1] : reference.output[at];
        const uint32_t o = g.bpp > 8 ? std::get<1>(owned.samples)[i] : std::get<0>(owned.samples)[i];
        if (image.samples[i] != v || o != v) return "a decoded image differs at sample " + std::to_string(i);
    }
    return "";
}

// Compressing a caller's buffer: the geometry, the parameters and the
// layout from the first bytes, the samples from the rest.
template <typename T>
std::string encodefrom(std::span<const uint8_t> data) {
    const uint8_t* b = data.data();
    vorken::Geometry g;
    g.width = b[1] & 0x80 ? 30000 + (b[1] & 3) - 1 : b[1] - 1;  // -1 .. 126, 29999 .. 30002
    g.height = b[2] & 0x80 ? 30000 + (b[2] & 3) - 1 : b[2] - 1;
    g.bpp = b[3] % 18;  // 0 .. 17
    const uint8_t layout = b[4];
    vorken::Params p;
    p.pred = b[5] % 11 - 1;                            // -1 .. 9
    p.evol = b[6] % 8 < 3 ? 2 * (b[6] % 8) + 1 : b[6] % 8 - 3;  // 1, 3, 5 often; 0 .. 4 else
    p.trigger = b[7] <= 201 ? b[7] * 10 : b[7] - 200;  // 0 .. 2010 by tens, or not a multiple
    p.maxclen = b[8] & 0x80 ? 26 : b[8] % 33;
    p.wmistart = b[9] % 17;
    p.wmimax = b[10] & 0x80 ? 6 : b[10] % 17;
    p.wminext = b[11] == 255 ? 3 : 1 << (b[11] % 28);
    const std::span<const uint8_t> bytes = data.subspan(12);

    // A stride below the width fits no image; the buffer then holds the
    // rows back to back, as it would with the width as stride.
    const int64_t w = std::max(g.width, 0), h = std::max(g.height, 0);
    std::ptrdiff_t stride = 0;
    switch ((layout >> 1) & 3) {
        case 0: stride = 0; break;
        case 1: stride = g.width; break;
        case 2: stride = g.width + 1 + (layout >> 5); break;
        case 3: stride = (layout & 0x20) ? g.width - 1 : -g.width; break;
    }
    const bool badstride = stride != 0 && stride < g.width;
    const int64_t step = stride == 0 || badstride ? w : stride;
    const int64_t need = w == 0 || h == 0 ? 0 : step * (h - 1) + w;
    if (need > int64_t(1) << 16) return "";  // only buffers that a few samples per input byte fill
    const std::size_t per = sizeof(T);
    const std::size_t available = bytes.size() / per;
    if (available == 0 && need > 0) return "";
    // Samples beyond the depth, between the rows, must not matter.
    std::vector<T> full(static_cast<std::size_t>(need), std::numeric_limits<T>::max());
    const bool masked = !(layout & 0x40) && g.bpp >= 1 && g.bpp <= 16;
    const uint32_t mask = masked ? (1u << g.bpp) - 1 : 0xFFFF;
    std::string pgm = "P5\n" + std::to_string(g.width) + " " + std::to_string(g.height) + "\n" +
                      std::to_string((1 << g.bpp) - 1) + "\n";
    const int bps = g.bpp > 8 ? 2 : 1;
    bool overflow = false;
    for (int64_t y = 0; y < h && need > 0; ++y)
        for (int64_t x = 0; x < w; ++x) {
            const std::size_t i = static_cast<std::size_t>(y * w + x) % available;
            const uint32_t v = (per == 1 ? bytes[i] : (uint32_t{bytes[2 * i]} << 8) | bytes[2 * i + 1]) & mask;
            full[static_cast<std::size_t>(y * step + x)] = static_cast<T>(v);
            if (bps == 2) pgm.push_back(static_cast<char>(v >> 8));
            // A file of bytes cannot hold such a sample; 255 stands in for
            // it, which is out of range too below 8 bits.
            overflow |= bps == 1 && v > 255;
            pgm.push_back(static_cast<char>(bps == 1 && v > 255 ? 255 : v));
        }
    std::vector<T> buffer = full;
    if (layout & 0x08 && !buffer.empty()) buffer.pop_back();  // one sample short

    // The reference: the PGM file of the same image, through the streams.
    Settings c = compressing(p);
    const std::span<const uint8_t> pgmbytes(reinterpret_cast<const uint8_t*>(pgm.data()), pgm.size());
    const Outcome file = run(c, pgmbytes);
    std::vector<uint8_t> frompgm;
    const Result f = attempt([&] { frompgm = vorken::compresspgm(pgmbytes, p); });
    if (!same(f, file) || (f.ok && frompgm != file.output))
        return "compresspgm() gave " + describe(f) + ", the stream " + detail::describe(file);
    Outcome reference = file;
    // The parameters and the model come before the samples.
    if (reference.ok && overflow) {
        reference.ok = false;
        reference.code = vorken::EXIT_CODING;
        reference.message = "pixel value out of range in infile";
    }

    std::vector<uint8_t> cdf;
    const Result r = attempt([&] { cdf = vorken::compress(std::span<const T>(buffer), g, p, stride); });
    const std::string what = std::string(sizeof(T) == 1 ? "8" : "16") + "-bit samples " + std::to_string(g.width) +
                             "x" + std::to_string(g.height) + "x" + std::to_string(g.bpp) + ", stride " +
                             std::to_string(stride) + ", " + std::to_string(buffer.size()) + " samples: ";
    const bool geometryok = g.width >= 1 && g.height >= 1 && g.bpp >= 1 && g.bpp <= 16;
    const bool fits = !badstride && uint64_t(buffer.size()) >= uint64_t(need);
    // A geometry no PGM header holds fails as that header does; then the
    // parameters are checked, then whether the buffer can hold the image.
    if (!geometryok) {
        if (!is(r, badgeometry) || !same(r, reference))
            return what + "gave " + describe(r) + " for a geometry that does not exist";
        return "";
    }
    const bool badparams = !reference.ok && reference.code == vorken::EXIT_PARAMS;
    if (sizeof(T) == 1 && g.bpp > 8) {
        if (!is(r, narrowtype) && !(badparams && same(r, reference)))
            return what + "gave " + describe(r) + " for a depth that bytes cannot hold";
        return "";
    }
    if (!fits) {
        if (!is(r, shortinput) && !(badparams && same(r, reference)))
            return what + "gave " + describe(r) + " for a buffer too small";
        // So is an Image whose samples do not fill it.
        vorken::Image image{g.width, g.height, g.bpp, std::vector<uint16_t>(std::size_t(w * h) - 1)};
        const Result i = attempt([&] { vorken::compress(image, p); });
        if (!is(i, shortinput) && !(badparams && same(i, reference)))
            return what + "an Image one sample short gave " + describe(i);
        return "";
    }
    if (!same(r, reference) || (r.ok && cdf != reference.output))
        return what + "gave " + describe(r) + ", the PGM file " + detail::describe(reference);

    // The first edition's Image codes the same.
    vorken::Image image{g.width, g.height, g.bpp, {}};
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) image.samples.push_back(full[static_cast<std::size_t>(y * step + x)]);
    std::vector<uint8_t> fromimage;
    const Result i = attempt([&] { fromimage = vorken::compress(image, p); });
    if (!same(i, reference) || (i.ok && fromimage != cdf))
        return what + "an Image gave " + describe(i) + ", the PGM file " + detail::describe(reference);

    if (!r.ok) return "";

    // What compresses restores the same samples into the same layout.
    std::vector<T> back(buffer.size(), canary<T>);
    const Result d = attempt([&] { vorken::decompress(cdf, std::span<T>(back), stride); });
    if (!d.ok) return what + "the compressed file does not decompress: " + describe(d);
    for (std::size_t k = 0; k < back.size(); ++k) {
        const bool inimage = int64_t(k % std::size_t(step)) < w;
        if (back[k] != (inimage ? buffer[k] : canary<T>)) return what + "sample " + std::to_string(k) + " does not come back";
    }
    return "";
}

}  // namespace

std::string checklibrary(std::span<const uint8_t> data) {
    if (data.empty()) return "";
    if (!(data[0] & 1)) return checkdecoding(data);
    if (data.size() < 12) return "";
    return (data[0] & 2) ? encodefrom<uint16_t>(data) : encodefrom<uint8_t>(data);
}

}  // namespace vorkenfuzz
