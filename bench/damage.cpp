// How much damage to a compressed file is found, with and without the check
// trailer: every bit flipped and every cut (or an even spread of them), each
// damaged file decoded in memory and sorted into detected (the decoder
// fails), intact (the image comes back exactly) and silent (another image,
// without a failure).
//
//   damage image.pgm [crop-width crop-height] [-n most] [-j threads]
//
// A crop takes that many samples from the image's top left. With -n, at most
// that many flips and that many cuts are tried, evenly spaced.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

void classify(const std::vector<uint8_t>& cdf, const std::vector<uint8_t>& pgm, Counts& c) {
    try {
        if (vorken::decompresspgm(cdf) == pgm) ++c.intact;
        else ++c.silent;
    } catch (const vorken::Error&) {
        ++c.detected;
    }
}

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
    for (bool check : {false, true}) {
        vorken::Options options;
        options.check = check;
        const std::vector<uint8_t> cdf = vorken::compresspgm(pgm, {}, options);
        const long bits = static_cast<long>(cdf.size()) * 8, cuts = static_cast<long>(cdf.size());
        const long flips = most > 0 ? std::min(most, bits) : bits, cutcount = most > 0 ? std::min(most, cuts) : cuts;
        Counts flipped, cut;
        std::atomic<long> next{0};
        auto work = [&] {
            std::vector<uint8_t> damaged;
            for (long k; (k = next++) < flips + cutcount;) {
                if (k < flips) {
                    const long bit = k * bits / flips;
                    damaged = cdf;
                    damaged[static_cast<std::size_t>(bit / 8)] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
                    classify(damaged, pgm, flipped);
                } else {
                    const long n = (k - flips) * cuts / cutcount;
                    damaged.assign(cdf.begin(), cdf.begin() + n);
                    classify(damaged, pgm, cut);
                }
            }
        };
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) pool.emplace_back(work);
        for (auto& t : pool) t.join();
        auto line = [&](const char* what, const Counts& c, long n) {
            std::printf("%s\t%s\t%zu bytes\t%s %ld\tdetected %ld (%.2f%%)\tintact %ld\tsilent %ld (%.2f%%)\n", argv[1],
                        check ? "-check" : "plain", cdf.size(), what, n, c.detected.load(),
                        100.0 * static_cast<double>(c.detected) / static_cast<double>(n), c.intact.load(),
                        c.silent.load(), 100.0 * static_cast<double>(c.silent) / static_cast<double>(n));
        };
        line("flips", flipped, flips);
        line("cuts", cut, cutcount);
    }
    return 0;
}
