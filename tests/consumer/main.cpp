/*
 * Round-trips a generated 8-bit gradient through the library in memory and tells by its exit
 * status whether the samples came back equal (0), differed (1) or the library threw an error (2).
 */
#include <vorken/vorken.hpp>

#include <cstdint>
#include <cstdio>
#include <vector>

int main() {
    // 640 x 480 samples of 8 bits, top row first: compressed straight from the buffer.
    const vorken::Geometry geometry{640, 480, 8};
    std::vector<uint8_t> pixels(640 * 480);
    // The sum peaks at 213 + 119 = 332, which the cast wraps to 76.
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>((i % 640) / 3 + (i / 640) / 4);
    try {
        std::vector<uint8_t> cdf = vorken::compress(pixels, geometry, {.pred = 4});
        std::vector<uint8_t> back(pixels.size());
        vorken::decompress(cdf, back);
        const bool same = back == pixels;
        std::printf("%zu samples in %zu bytes: %s\n", pixels.size(), cdf.size(), same ? "restored" : "differ");
        return same ? 0 : 1;
    } catch (const vorken::Error& e) {  // e.g. "maxclen<=bpp || maxclen>MAXmaxclen", code 1
        std::fprintf(stderr, "vorken: %s (code %d)\n", e.message(), e.code());
        return 2;
    }
}
