// How much damage to a compressed file is found, with and without the check
// trailer: every bit flipped and every cut (or an even spread of them), the
// file's tail overwritten, and bytes appended after a damaged stream. Each
// damaged file is decoded in memory and sorted into detected (the decoder
// fails), intact (the image comes back exactly) and silent (another image,
// without a failure). A file written with -check is read both as `vorken d`
// reads it, which takes a file without a valid trailer for one written
// without -check, and as `vorken d -check` does, which requires the trailer.
//
//   damage image.pgm [crop-width crop-height] [-n most] [-j threads]
//
// A crop takes that many samples from the image's top left. With -n, at most
// that many cases of each kind are tried, evenly spaced.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "vorken/vorken.hpp"

namespace {

std::vector<uint8_t> readfile(const char* path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The top left of a PGM in netpbm's header form, as a PGM of that form.
std::vector<uint8_t> crop(const std::vector<uint8_t>& pgm, int w, int h) {
    int width = 0, height = 0, maxval = 0, used = 0;
    if (std::sscanf(reinterpret_cast<const char*>(pgm.data()), "P5 %d %d %d%n", &width, &height, &maxval, &used) != 3)
        std::exit(2);
    const std::size_t start = static_cast<std::size_t>(used) + 1;
    const int bps = maxval > 255 ? 2 : 1;
    w = std::min(w, width);
    h = std::min(h, height);
    const std::string head = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n" + std::to_string(maxval) + "\n";
    std::vector<uint8_t> out(head.begin(), head.end());
    for (int y = 0; y < h; ++y) {
        const auto* row = pgm.data() + start + static_cast<std::size_t>(y) * width * bps;
        out.insert(out.end(), row, row + static_cast<std::size_t>(w) * bps);
    }
    return out;
}

struct Counts {
    std::atomic<long> detected{0}, intact{0}, silent{0};
};

void classify(const std::vector<uint8_t>& cdf, const std::vector<uint8_t>& pgm, bool require, Counts& c) {
    vorken::Options options;
    options.check = require;
    try {
        if (vorken::decompresspgm(cdf, options) == pgm) ++c.intact;
        else ++c.silent;
    } catch (const vorken::Error&) {
        ++c.detected;
    }
}

// One kind of damage: `count` damaged files, the k-th made by make(k, into).
struct Damage {
    const char* name;
    long count;
    std::function<void(long, std::vector<uint8_t>&)> make;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: damage image.pgm [crop-width crop-height] [-n most] [-j threads]\n");
        return 1;
    }
    std::vector<uint8_t> pgm = readfile(argv[1]);
    long most = 0;
    int threads = 4;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc) most = std::atol(argv[++i]);
        else if (std::strcmp(argv[i], "-j") == 0 && i + 1 < argc) threads = std::atoi(argv[++i]);
        else if (i + 1 < argc) {
            pgm = crop(pgm, std::atoi(argv[i]), std::atoi(argv[i + 1]));
            ++i;
        }
    }
    auto upto = [&](long n) { return most > 0 ? std::min(most, n) : n; };
    for (bool check : {false, true}) {
        vorken::Options options;
        options.check = check;
        const std::vector<uint8_t> cdf = vorken::compresspgm(pgm, {}, options);
        const long size = static_cast<long>(cdf.size());
        const long bits = size * 8;
        const long stream = size - 16 - (check ? 16 : 0);  // bytes of the stream
        // The last 1 to 8192 bytes overwritten (all of the file behind the
        // header at most), first with 0x00, then with 0xFF.
        const long tail = std::min<long>(8192, size - 16);
        // A stream damaged by one flipped bit (64 places spread over it),
        // then 1 to 17 bytes of 0x00 appended.
        const long places = std::min<long>(64, stream * 8);
        const Damage kinds[] = {
            {"flips", upto(bits),
             [&](long k, std::vector<uint8_t>& d) {
                 const long bit = k * bits / upto(bits);
                 d = cdf;
                 d[static_cast<std::size_t>(bit / 8)] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
             }},
            {"cuts", upto(size),
             [&](long k, std::vector<uint8_t>& d) { d.assign(cdf.begin(), cdf.begin() + k * size / upto(size)); }},
            {"tail", upto(2 * tail),
             [&](long k, std::vector<uint8_t>& d) {
                 const long j = k * 2 * tail / upto(2 * tail);
                 d = cdf;
                 std::fill(d.end() - (j % tail + 1), d.end(), j < tail ? 0x00 : 0xFF);
             }},
            {"appended", upto(17 * places),
             [&](long k, std::vector<uint8_t>& d) {
                 const long j = k * 17 * places / upto(17 * places);
                 const long bit = 16 * 8 + (j / 17) * stream * 8 / places;
                 d = cdf;
                 d[static_cast<std::size_t>(bit / 8)] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
                 d.insert(d.end(), static_cast<std::size_t>(j % 17 + 1), 0x00);
             }},
        };
        for (const Damage& kind : kinds) {
            Counts lenient, required;
            std::atomic<long> next{0};
            auto work = [&] {
                std::vector<uint8_t> damaged;
                for (long k; (k = next++) < kind.count;) {
                    kind.make(k, damaged);
                    classify(damaged, pgm, false, lenient);
                    if (check) classify(damaged, pgm, true, required);
                }
            };
            std::vector<std::thread> pool;
            for (int t = 0; t < threads; ++t) pool.emplace_back(work);
            for (auto& t : pool) t.join();
            auto counts = [&](const char* reading, const Counts& c) {
                std::printf("\t%s: detected %ld intact %ld silent %ld (%.2f%%)", reading, c.detected.load(),
                            c.intact.load(), c.silent.load(),
                            100.0 * static_cast<double>(c.silent) / static_cast<double>(kind.count));
            };
            std::printf("%s\t%s\t%zu bytes\t%s %ld", argv[1], check ? "-check" : "plain", cdf.size(), kind.name,
                        kind.count);
            counts("d", lenient);
            if (check) counts("d -check", required);
            std::printf("\n");
        }
    }
    return 0;
}
