#include <vorken/vorken.hpp>

#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

// A 12-bit image restored into a region of a larger buffer of the caller's,
// after a look at the compressed file's header.
int main() {
    std::vector<uint16_t> samples(100 * 60);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint16_t>(i * 37 % 4096);
    const std::vector<uint8_t> cdf = vorken::compress(std::span<const uint16_t>(samples), {100, 60, 12});

    const vorken::Info info = vorken::info(cdf);  // the header alone: nothing is decoded
    std::printf("%d x %d, %d bits, predictor %d\n", info.geometry.width, info.geometry.height,
                info.geometry.bpp, info.params.pred);

    const std::ptrdiff_t stride = 128;  // rows of the caller's buffer, in samples
    std::vector<uint16_t> canvas(static_cast<std::size_t>(stride) * info.geometry.height);
    vorken::decompress(cdf, std::span<uint16_t>(canvas), stride, {.maxpixels = 1 << 20});
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 100; ++x)
            if (canvas[static_cast<std::size_t>(y * stride + x)] != samples[static_cast<std::size_t>(y * 100 + x)])
                return 1;
    std::printf("restored into the caller's buffer\n");
    return 0;
}
