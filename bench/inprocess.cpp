// In-process timing of vorken and of the library peers on PGM files.
//
//   inprocess [--reps N] [--budget S] FILE...
//                                     one CSV line per file and codec:
//                                     image,codec,bytes,enc_s,dec_s,verified
//                                     (N rounds, default 7; fewer, but at
//                                     least 3, once a file took S seconds)
//   inprocess --mem CODEC FILE        peak RSS in KiB during one encode and
//                                     one decode: enc_kib,dec_kib
//   inprocess --list                  the codecs compiled in
//
// Times are medians over the repetitions, taken with steady_clock around the
// codec calls alone; the input is already in memory and the output stays in
// memory. The codecs take turns within each repetition so that machine noise
// falls on all of them alike. Every decode of the first repetition is
// compared sample for sample with the original.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "pgm.hpp"
#include "vorken/vorken.hpp"

#ifdef BENCH_HAVE_CHARLS
#include <charls/charls.h>
#endif
#ifdef BENCH_HAVE_PNG
#include <png.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;

struct Image {
    Bytes file;
    benchpgm::Header h;
    std::span<const uint8_t> data() const { return benchpgm::data(file, h); }
};

class Codec {
public:
    virtual ~Codec() = default;
    virtual Bytes encode() = 0;
    virtual Bytes decode(const Bytes& compressed) = 0;
    virtual bool verify(const Bytes& decoded) const = 0;
};

bool equalspan(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// vorken through the library's buffer interface: samples in memory (bytes
// up to 8 bits, host-order 16-bit values above, converted before timing)
// straight to compressed bytes, and back into a buffer of the same kind. The
// decoded samples travel as bytes for verify().
class Vorken : public Codec {
public:
    explicit Vorken(const Image& img) : img_(img), g_{img.h.width, img.h.height, img.h.bpp} {
        if (img.h.bpp > 8) wide_ = benchpgm::tohost16(img.data());
    }
    Bytes encode() override {
        if (g_.bpp > 8) return vorken::compress(std::span<const uint16_t>(wide_), g_);
        return vorken::compress(img_.data(), g_);
    }
    Bytes decode(const Bytes& c) override {
        if (g_.bpp > 8) {
            // The bytes of host-order 16-bit samples; the allocator aligns them for that.
            Bytes out(img_.h.samples() * 2);
            vorken::decompress(c, std::span<uint16_t>(reinterpret_cast<uint16_t*>(out.data()), img_.h.samples()));
            return out;
        }
        Bytes out(img_.h.samples());
        vorken::decompress(c, std::span<uint8_t>(out));
        return out;
    }
    bool verify(const Bytes& d) const override {
        if (g_.bpp > 8)
            return d.size() == wide_.size() * 2 && std::memcmp(d.data(), wide_.data(), d.size()) == 0;
        return equalspan(d, img_.data());
    }

private:
    const Image& img_;
    vorken::Geometry g_;
    std::vector<uint16_t> wide_;
};

#ifdef BENCH_HAVE_CHARLS
// JPEG-LS through CharLS: one component, interleave none, bits per sample
// as in the file (JPEG-LS has no 1-bit mode: bilevel images go as 2-bit).
// 16-bit samples are handed over in host order, converted before timing.
class CharLS : public Codec {
public:
    explicit CharLS(const Image& img) : img_(img) {
        if (img.h.bpp > 8) {
            const std::vector<uint16_t> v = benchpgm::tohost16(img.data());
            host_.resize(v.size() * 2);
            std::memcpy(host_.data(), v.data(), host_.size());
        }
    }
    std::span<const uint8_t> source() const { return img_.h.bpp > 8 ? std::span<const uint8_t>(host_) : img_.data(); }
    Bytes encode() override {
        charls::jpegls_encoder enc;
        enc.frame_info({static_cast<uint32_t>(img_.h.width), static_cast<uint32_t>(img_.h.height),
                        std::max(img_.h.bpp, 2), 1})
            .interleave_mode(charls::interleave_mode::none);
        Bytes out(enc.estimated_destination_size());
        enc.destination(out);
        const std::span<const uint8_t> src = source();
        out.resize(enc.encode(src.data(), src.size()));
        return out;
    }
    Bytes decode(const Bytes& c) override {
        charls::jpegls_decoder dec(c, true);
        Bytes out(dec.destination_size());
        dec.decode(out);
        return out;
    }
    bool verify(const Bytes& d) const override { return equalspan(d, source()); }

private:
    const Image& img_;
    Bytes host_;
};
#endif

#ifdef BENCH_HAVE_PNG
// PNG through libpng, in memory. Grey bit depths 1, 2, 4, 8 and 16 are
// native; other depths go in the next larger one, values unscaled. Rows come
// straight from the PGM bytes (one byte per sample below 16 bits, packed by
// libpng; 16-bit samples are big-endian in both formats).
class Png : public Codec {
public:
    Png(const Image& img, bool fast) : img_(img), fast_(fast) {
        const int b = img.h.bpp;
        depth_ = b == 1 ? 1 : b == 2 ? 2 : b <= 4 ? 4 : b <= 8 ? 8 : 16;
    }
    Bytes encode() override {
        Bytes out;
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, fail, nullptr);
        png_infop info = png_create_info_struct(png);
        png_set_write_fn(png, &out, write, nullptr);
        png_set_IHDR(png, info, static_cast<png_uint_32>(img_.h.width), static_cast<png_uint_32>(img_.h.height),
                     depth_, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        if (fast_) {
            png_set_compression_level(png, 1);
            png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
        }
        png_write_info(png, info);
        if (depth_ < 8) png_set_packing(png);
        const std::size_t stride = std::size_t(img_.h.width) * std::size_t(img_.h.bytespersample());
        const uint8_t* row = img_.data().data();
        for (int y = 0; y < img_.h.height; ++y, row += stride) png_write_row(png, row);
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
        return out;
    }
    Bytes decode(const Bytes& c) override {
        Source src{c.data(), c.size(), 0};
        png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, fail, nullptr);
        png_infop info = png_create_info_struct(png);
        png_set_read_fn(png, &src, read);
        png_read_info(png, info);
        if (png_get_bit_depth(png, info) < 8) png_set_packing(png);
        png_read_update_info(png, info);
        const std::size_t stride = png_get_rowbytes(png, info);
        const png_uint_32 height = png_get_image_height(png, info);
        Bytes out(stride * height);
        for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, out.data() + y * stride, nullptr);
        png_read_end(png, nullptr);
        png_destroy_read_struct(&png, &info, nullptr);
        return out;
    }
    bool verify(const Bytes& d) const override { return equalspan(d, img_.data()); }

private:
    struct Source {
        const uint8_t* p;
        std::size_t size, pos;
    };
    [[noreturn]] static void fail(png_structp, png_const_charp msg) {
        std::fprintf(stderr, "libpng: %s\n", msg);
        std::exit(2);
    }
    static void write(png_structp png, png_bytep p, png_size_t n) {
        auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
        out->insert(out->end(), p, p + n);
    }
    static void read(png_structp png, png_bytep p, png_size_t n) {
        auto* s = static_cast<Source*>(png_get_io_ptr(png));
        if (s->size - s->pos < n) png_error(png, "read past the end");
        std::memcpy(p, s->p + s->pos, n);
        s->pos += n;
    }

    const Image& img_;
    bool fast_;
    int depth_;
};
#endif

const std::vector<std::string>& codecnames() {
    static const std::vector<std::string> names = {
        "vorken",
#ifdef BENCH_HAVE_CHARLS
        "charls",
#endif
#ifdef BENCH_HAVE_PNG
        "png-default", "png-fast",
#endif
    };
    return names;
}

std::unique_ptr<Codec> makecodec(const std::string& name, const Image& img) {
    if (name == "vorken") return std::make_unique<Vorken>(img);
#ifdef BENCH_HAVE_CHARLS
    if (name == "charls") return std::make_unique<CharLS>(img);
#endif
#ifdef BENCH_HAVE_PNG
    if (name == "png-default") return std::make_unique<Png>(img, false);
    if (name == "png-fast") return std::make_unique<Png>(img, true);
#endif
    return nullptr;
}

Image load(const std::string& path) {
    Image img;
    img.file = benchpgm::readfile(path);
    img.h = benchpgm::parse(img.file);
    return img;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

std::string basename(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int timefiles(int reps, double budget, const std::vector<std::string>& files) {
    std::printf("image,codec,bytes,enc_s,dec_s,verified\n");
    for (const std::string& path : files) {
        const Image img = load(path);
        const auto& names = codecnames();
        std::vector<std::unique_ptr<Codec>> codecs;
        for (const auto& n : names) codecs.push_back(makecodec(n, img));
        std::vector<std::vector<double>> enc(names.size()), dec(names.size());
        std::vector<std::size_t> size(names.size());
        std::vector<bool> ok(names.size(), true);
        const auto start = std::chrono::steady_clock::now();
        for (int r = 0; r < reps; ++r) {
            // Large images: stop after three rounds once the budget is spent.
            if (r >= 3 && seconds(std::chrono::steady_clock::now() - start) > budget) break;
            for (std::size_t i = 0; i < codecs.size(); ++i) {
                if (!ok[i]) continue;
                try {
                    auto t0 = std::chrono::steady_clock::now();
                    Bytes c = codecs[i]->encode();
                    auto t1 = std::chrono::steady_clock::now();
                    Bytes d = codecs[i]->decode(c);
                    auto t2 = std::chrono::steady_clock::now();
                    enc[i].push_back(seconds(t1 - t0));
                    dec[i].push_back(seconds(t2 - t1));
                    if (r == 0) {
                        size[i] = c.size();
                        ok[i] = codecs[i]->verify(d);
                    }
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "inprocess: %s on %s: %s\n", names[i].c_str(), path.c_str(), e.what());
                    ok[i] = false;
                }
            }
        }
        for (std::size_t i = 0; i < codecs.size(); ++i) {
            if (enc[i].empty()) enc[i] = dec[i] = {0.0};
            std::printf("%s,%s,%zu,%.9f,%.9f,%d\n", basename(path).c_str(), names[i].c_str(), size[i],
                        median(enc[i]), median(dec[i]), ok[i] ? 1 : 0);
        }
        std::fflush(stdout);
    }
    return 0;
}

// Peak resident set since the last reset, in KiB.
long peakkib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// Lowers the peak to the current resident set.
void resetpeak() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

int measurememory(const std::string& name, const std::string& path) {
    const Image img = load(path);
    auto codec = makecodec(name, img);
    if (!codec) {
        std::fprintf(stderr, "unknown codec %s\n", name.c_str());
        return 1;
    }
    resetpeak();
    Bytes c = codec->encode();
    const long enc = peakkib();
    resetpeak();
    Bytes d = codec->decode(c);
    const long dec = peakkib();
    std::printf("%ld,%ld\n", enc, dec);
    return codec->verify(d) ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() == 1 && args[0] == "--list") {
            for (const auto& n : codecnames()) std::printf("%s\n", n.c_str());
            return 0;
        }
        if (args.size() == 3 && args[0] == "--mem") return measurememory(args[1], args[2]);
        int reps = 7;
        double budget = 10;
        while (args.size() >= 2 && (args[0] == "--reps" || args[0] == "--budget")) {
            if (args[0] == "--reps") reps = std::max(1, std::atoi(args[1].c_str()));
            else budget = std::atof(args[1].c_str());
            args.erase(args.begin(), args.begin() + 2);
        }
        if (args.empty()) {
            std::fprintf(stderr, "usage: inprocess [--reps N] [--budget S] FILE... | --mem CODEC FILE | --list\n");
            return 1;
        }
        return timefiles(reps, budget, args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "inprocess: %s\n", e.what());
        return 2;
    }
}
