#include <vorken/vorken.hpp>

#include <cstdio>

int main() {
    vorken::Image image{64, 48, 12, {}};  // 64 x 48 samples of 12 bits, top row first
    for (int i = 0; i < 64 * 48; ++i) image.samples.push_back(static_cast<uint16_t>(i * 37 % 4096));
    try {
        std::vector<uint8_t> cdf = vorken::compress(image, {.pred = 4});
        vorken::Image back = vorken::decompress(cdf);
        bool same = back.samples == image.samples;
        std::printf("%zu samples in %zu bytes: %s\n", image.samples.size(), cdf.size(), same ? "restored" : "differ");
        return same ? 0 : 1;
    } catch (const vorken::Error& e) {  // e.g. "maxclen<=bpp || maxclen>MAXmaxclen", code 1
        std::fprintf(stderr, "vorken: %s (code %d)\n", e.message(), e.code());
        return 2;
    }
}
