// Damaged compressed files decoded through the library in memory: cut at
// every byte, and single bits flipped. Nothing may crash (the sanitizer build
// runs the same cases), every failure must be a vorken::Error with its
// proper code and message, and what does decode must be an image of the size
// its header gives.
//
// The stream of a complete file ends with its last byte that holds codeword
// bits, so a file cut anywhere after its 16-byte header lacks bits the image
// needs and must fail; a file cut inside the header fails as a header error.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "testutil.hpp"
#include "vorken/vorken.hpp"

namespace {

struct StreamCase {
    const char* name;
    int width, height, bpp;  // a synthetic image, or 0 with `sample`
    const char* sample;      // a shipped sample image
    vorken::Params params;
    std::size_t stride;      // cut every stride-th length
    int flips;               // single-bit flips to try
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

vorken::Image imagefor(const StreamCase& c) {
    if (c.sample == nullptr)
        return {c.width, c.height, c.bpp, testutil::syntheticimage(c.width, c.height, c.bpp, 7)};
    const std::vector<uint8_t> pgm = testutil::readfile(testutil::sourcedir() / "samples" / c.sample);
    // The compressed form decoded gives the sample as an image.
    return vorken::decompress(vorken::compresspgm(pgm));
}

const std::set<std::string> streamfailures = {"error decompressing image",
                                              "error decompressing (statdecompressrow())"};

class DamagedStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(DamagedStream, EveryCutFails) {
    const StreamCase& c = GetParam();
    const vorken::Image image = imagefor(c);
    std::vector<uint8_t> cdf = vorken::compress(image, c.params);
    ASSERT_EQ(vorken::decompress(cdf).samples, image.samples);

    for (std::size_t len = 0; len < cdf.size(); len += (len < 32 ? 1 : c.stride)) {
        SCOPED_TRACE("cut to " + std::to_string(len) + " of " + std::to_string(cdf.size()) + " bytes");
        try {
            vorken::decompress(std::span(cdf.data(), len));
            ADD_FAILURE() << "decoded";
        } catch (const vorken::Error& e) {
            const std::string m = e.message();
            if (len < 3) EXPECT_EQ(m, "bad CDF header");
            else if (len == 3) EXPECT_EQ(m, "bad CDF header version");
            else if (len < 16) EXPECT_EQ(m, "error reading CDF header");
            else EXPECT_TRUE(e.code() == 4 && streamfailures.count(m)) << e.code() << " " << m;
            EXPECT_EQ(e.code(), len < 16 ? 3 : 4) << m;
        }
    }
    // Bytes after the end of the stream are never needed.
    cdf.insert(cdf.end(), {0xFF, 0x00, 0xA5, 0xFF, 0xFF});
    EXPECT_EQ(vorken::decompress(cdf).samples, image.samples);
}

TEST_P(DamagedStream, FlippedBitsFailOrDecodeToTheirSize) {
    const StreamCase& c = GetParam();
    const vorken::Image image = imagefor(c);
    const std::vector<uint8_t> cdf = vorken::compress(image, c.params);
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<std::size_t> bit(0, cdf.size() * 8 - 1);
    for (int flip = 0; flip < c.flips; ++flip) {
        const std::size_t b = bit(rng);
        std::vector<uint8_t> damaged = cdf;
        damaged[b / 8] ^= static_cast<uint8_t>(0x80 >> (b % 8));
        const bool inheader = b < 16 * 8;
        SCOPED_TRACE("bit " + std::to_string(b) + " flipped");
        try {
            const vorken::Image back = vorken::decompress(damaged);
            ASSERT_EQ(back.samples.size(), std::size_t(back.width) * std::size_t(back.height));
            for (uint16_t v : back.samples) ASSERT_LT(v, 1u << back.bpp);
            if (!inheader) {
                EXPECT_EQ(back.width, image.width);
                EXPECT_EQ(back.height, image.height);
                EXPECT_EQ(back.bpp, image.bpp);
            }
        } catch (const vorken::Error& e) {
            if (inheader) EXPECT_TRUE(e.code() == 1 || e.code() == 3 || e.code() == 4 || e.code() == 100) << e.code();
            else EXPECT_TRUE(e.code() == 4 && streamfailures.count(e.message())) << e.code() << " " << e.message();
        }
    }
}

// Narrow images keep their whole stream in the decoder's first 16 KB read;
// the samples' streams are longer and the wide images refill after every row,
// so cuts also fall between refills.
INSTANTIATE_TEST_SUITE_P(
    Images, DamagedStream,
    ::testing::Values(
        StreamCase{"depth8", 40, 30, 8, nullptr, {}, 1, 3000},
        StreamCase{"depth8_escapes", 40, 30, 8, nullptr, testutil::params(-1, 1, 9), 1, 3000},
        StreamCase{"depth12", 32, 20, 12, nullptr, testutil::params(4, 5, 13, 2, 9, 64), 1, 3000},
        StreamCase{"depth16", 24, 12, 16, nullptr, testutil::params(7, 1, 17), 1, 3000},
        StreamCase{"depth2", 48, 20, 2, nullptr, testutil::params(8, 3, 3, 15, 15, 1), 1, 3000},
        StreamCase{"depth1", 64, 16, 1, nullptr, {}, 1, 3000},
        StreamCase{"wide_depth1", 4200, 2, 1, nullptr, {}, 1, 1000},
        StreamCase{"wide_depth10", 4500, 2, 10, nullptr, {}, 13, 500},
        StreamCase{"sample8", 0, 0, 0, "jpegls_test8g.pgm", {}, 97, 300},
        StreamCase{"sample12", 0, 0, 0, "jpegls_test16_12bit.pgm", {}, 401, 300}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
