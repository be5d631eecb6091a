// The compressed stream, frozen.
//
// Every stored file depends on the exact bits the encoder writes, so the
// program's output for a fixed set of images and switches is recorded here
// as size and SHA-256, taken once from a program that agrees with the
// worked examples and with independent models of the coder. A change that
// moves a single bit of any of these files fails here. The expected values
// are never regenerated to make a change pass.
//
// Each case also goes back through the decoder, on both row paths, and must
// restore the fixture exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "sha256.hpp"
#include "testutil.hpp"

namespace fs = std::filesystem;

namespace {

// Samples with the extremes a predictor and a folding can meet: rows of
// zeros, of the largest value, of both alternating, ramps, full-range noise,
// noise about the middle and steps, in an order set by the seed.
std::vector<uint16_t> fixture(int width, int height, int bpp, uint32_t seed) {
    const uint32_t max = (1u << bpp) - 1;
    uint32_t r = seed * 2654435761u + 12345u;
    auto next = [&r] {
        r ^= r << 13;
        r ^= r >> 17;
        r ^= r << 5;
        return r;
    };
    std::vector<uint16_t> s;
    s.reserve(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        const uint32_t pattern = (static_cast<uint32_t>(y) + seed) % 7;
        for (int x = 0; x < width; ++x) {
            uint32_t v = 0;
            switch (pattern) {
                case 0: v = 0; break;
                case 1: v = max; break;
                case 2: v = ((x + y) & 1) ? max : 0; break;
                case 3: v = width > 1 ? static_cast<uint32_t>(uint64_t{max} * x / (width - 1)) : max; break;
                case 4: v = next() & max; break;
                case 5: {
                    const int64_t mid = max / 2, d = static_cast<int64_t>(next() % 5) - 2;
                    v = static_cast<uint32_t>(std::clamp<int64_t>(mid + d, 0, max));
                    break;
                }
                default: v = (x / 3) & 1 ? max : max / 3; break;
            }
            s.push_back(static_cast<uint16_t>(v));
        }
    }
    return s;
}

// Two rows of alternating 0 and 2^(bpp-1): with predictor 0 and a fixed
// slow schedule nearly every other codeword is the longest escape, about
// 23.5 bits per sample at 16 bits, close to the decoder's row budget.
std::vector<uint16_t> longcodewords(int width, int height, int bpp) {
    std::vector<uint16_t> s(static_cast<std::size_t>(width) * height);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint16_t>((i & 1) ? 1u << (bpp - 1) : 0u);
    return s;
}

struct Case {
    std::string name;
    int width, height, bpp;
    std::vector<uint16_t> samples;
    std::vector<std::string> switches;
};

// The case's name, so that the test's name says nothing else.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> cases() {
    std::vector<Case> all;
    // Every predictor and model structure at the depths where the code
    // family and the context maps change shape.
    for (int bpp : {1, 2, 8, 12, 16})
        for (int pred = -1; pred <= 8; ++pred)
            for (int evol : {1, 3, 5}) {
                // Appended rather than added to a literal, on which GCC 12
                // warns of an overlap that cannot happen.
                std::string name = std::string("d").append(std::to_string(bpp));
                all.push_back({name + "_p" + std::to_string(pred) + "_e" + std::to_string(evol), 37,
                               11, bpp, fixture(37, 11, bpp, static_cast<uint32_t>(bpp)),
                               {"-pred", std::to_string(pred), "-evol", std::to_string(evol)}});
            }
    // Halving thresholds, codeword length limits.
    for (int bpp : {1, 8, 16}) {
        const auto img = fixture(50, 30, bpp, 100u + static_cast<uint32_t>(bpp));
        const std::string d = "d" + std::to_string(bpp);
        for (int trigger : {10, 500, 2000})
            all.push_back({d + "_trigger" + std::to_string(trigger), 50, 30, bpp, img, {"-trigger", std::to_string(trigger)}});
        for (int maxclen : {bpp + 1, bpp + 2, 31})
            all.push_back({d + "_maxclen" + std::to_string(maxclen), 50, 30, bpp, img, {"-maxclen", std::to_string(maxclen)}});
    }
    // Update schedules: every pixel updating, the slowest rate from the
    // start, a fixed index, every step length up to the image, the largest
    // step, and the default schedule running through all its indexes.
    for (int bpp : {8, 12}) {
        const auto img = fixture(64, 40, bpp, 7u);
        const std::string d = "d" + std::to_string(bpp);
        auto wm = [&](const std::string& tag, int a, int b, int c) {
            all.push_back({d + "_wm" + tag, 64, 40, bpp, img,
                           {"-wm", std::to_string(a), std::to_string(b), std::to_string(c)}});
        };
        wm("0_0_1", 0, 0, 1);
        wm("15_15_1", 15, 15, 1);
        wm("3_3_4", 3, 3, 4);
        wm("9_9_2048", 9, 9, 2048);
        for (int step = 1; step <= 4096; step *= 2) wm("0_15_" + std::to_string(step), 0, 15, step);
        wm("2_9_67108864", 2, 9, 67108864);
    }
    // The default halving threshold of every model structure at every
    // frequency index, each held fixed over an image long enough for
    // counters to reach it.
    for (int evol : {1, 3, 5})
        for (int index = 0; index <= 11; ++index) {
            // About 300 update points: 2/(2^index + 1) of the pixels update.
            const int height = std::max(120, 150 * ((1 << index) + 1) / 320);
            all.push_back({"d8_e" + std::to_string(evol) + "_index" + std::to_string(index), 320, height, 8,
                           fixture(320, height, 8, 11u + static_cast<uint32_t>(index)),
                           {"-evol", std::to_string(evol), "-wm", std::to_string(index), std::to_string(index), "2048"}});
            // Update points grow rare at high indexes: a second image there.
            if (index >= 8)
                all.push_back({"d8_e" + std::to_string(evol) + "_index" + std::to_string(index) + "b", 320, height, 8,
                               fixture(320, height, 8, 50u + static_cast<uint32_t>(index)),
                               {"-evol", std::to_string(evol), "-wm", std::to_string(index), std::to_string(index), "2048"}});
        }
    for (int bpp : {8, 16})
        all.push_back({"d" + std::to_string(bpp) + "_defaults_large", 300, 45, bpp, fixture(300, 45, bpp, 3u), {}});
    // The decoder's input window: rows whose codewords nearly fill the
    // per-row budget, around the width where the window stops being its
    // minimum size.
    const std::vector<std::string> longest = {"-pred", "0", "-maxclen", "31", "-wm", "15", "15", "1"};
    all.push_back({"window_2000x6_d16", 2000, 6, 16, longcodewords(2000, 6, 16), longest});
    for (int width : {4093, 4094, 4095, 4096, 4097})
        for (int bpp : {8, 16})
            all.push_back({"window_" + std::to_string(width) + "_d" + std::to_string(bpp), width, 3, bpp,
                           longcodewords(width, 3, bpp), longest});
    return all;
}

struct Expected {
    std::size_t size;
    const char* sha256;
};

// name -> the compressed file's size and SHA-256.
const std::map<std::string, Expected> expected = {
#include "frozen_streams.inc"
};

class Frozen : public ::testing::TestWithParam<Case> {};

TEST_P(Frozen, StreamIsUnchangedAndRestores) {
    const Case& c = GetParam();
    const fs::path dir = testutil::scratchdir("frozen-" + c.name);
    const auto pgm = testutil::makepgm(c.width, c.height, (1 << c.bpp) - 1, c.samples);
    testutil::writefile(dir / "in.pgm", pgm);

    // Compression on several threads writes the same file: bands of rows
    // are joined at bit level.
    std::vector<std::vector<std::string>> paths = {{}, {"-threads", "3"}, {"-threads", "8"}};
    if (c.bpp <= 8) paths.push_back({"-generic8bpp"});
    if (c.bpp <= 8) paths.push_back({"-generic8bpp", "-threads", "2"});
    for (const auto& path : paths) {
        std::vector<std::string> args = {"c", (dir / "in.pgm").string(), (dir / "out.cdf").string()};
        args.insert(args.end(), c.switches.begin(), c.switches.end());
        args.insert(args.end(), path.begin(), path.end());
        const auto r = testutil::runvorken(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto cdf = testutil::readfile(dir / "out.cdf");
        const std::string hash = testutil::sha256(cdf);
        const auto it = expected.find(c.name);
        ASSERT_NE(it, expected.end()) << "no frozen value: {\"" << c.name << "\", {" << cdf.size() << ", \""
                                      << hash << "\"}},";
        EXPECT_EQ(cdf.size(), it->second.size);
        EXPECT_EQ(hash, it->second.sha256);

        for (const char* decodepath : {"", "-generic8bpp"}) {
            std::vector<std::string> d = {"d", (dir / "out.cdf").string(), (dir / "back.pgm").string()};
            if (*decodepath) d.push_back(decodepath);
            const auto back = testutil::runvorken(d);
            ASSERT_EQ(back.status, 0) << back.err;
            ASSERT_TRUE(testutil::readfile(dir / "back.pgm") == pgm) << "restored image differs";
        }
    }
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Table, Frozen, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             std::string n = param.param.name;
                             for (char& ch : n)
                                 if (ch == '-') ch = 'm';
                             return n;
                         });

TEST(FrozenHash, KnownValues) {
    const std::string abc = "abc";
    EXPECT_EQ(testutil::sha256({reinterpret_cast<const uint8_t*>(abc.data()), abc.size()}),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(testutil::sha256({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The usage text, letter for letter, as the program prints it when the mode
// is missing or unknown.
TEST(FrozenUsage, ProgramPrintsTheUsageText) {
    const std::string usage =
        "\n"
        "\n"
        "VORKEN research ver. 04\n"
        "vorken c|d infile outfile [switches]\n"
        "       c - compress\n"
        "       d - decompress\n"
        "       t - test (vorken t infile): decode and verify, write nothing\n"
        "       image format: PGM P5\n"
        "       switches:\n"
        "         -echo      -- echo processed cmdline and input file header\n"
        "         -noheader  -- skip writting output file header (for testing only)\n"
        "         -generic8bpp -- (de)compress 8bpp imgs using generic 16bpp routines\n"
        "                       (slower, for testing only)\n"
        "       compression switches:\n"
        "         -decoronly -- decorrelate only (skip stat. compression)\n"
        "         -pred pred -- pred number: -1 to 8, def.: 8\n"
        "                       -1: raw binary copy \n"
        "                       0-7: Loslles JPEG predictors,\n"
        "                       8: (3A+3B-2C)/4\n"
        "         -evol evol -- model structure: 0 to 5, def.: 3\n"
        "                       1: consecutive bucket sizes: 1 1 1 2 2 4 4 8 8 ...\n"
        "                       3: 1 2 4 8 16 32 64 ...\n"
        "                       5: 1 4 16 64 256 1024 4096 16384 65536\n"
        "                       0, 2, 4: obsolete\n"
        "         -trigger trigger -- bucket trigger: 0 to 2000, def.: 0\n"
        "                       threshold for halving bucket counters\n"
        "                       must be an integer multiple of 10\n"
        "                       0: auto select trigger for evol and wait mask\n"
        "         -maxclen maxclen -- codeword length limit: img. depth+1 to 31, def.: 26\n"
        "         -wm wmistart wmimax wminext -- model update frequency controll \n"
        "                 wmistart -- starting frequency index: 0 to wmimax, def.: 0\n"
        "                       0: 100%, 1: 66%, 2: 40%, 3: 22.2%, 4: 11.8%,\n"
        "                       5: 6.06%, 6: 3.08%, 7: 1.55%, 8: 0.778%, ...\n"
        "                 wmimax -- target frequency index: wmistart to 15, def.: 6\n"
        "                 wminext -- number of pixels encoded before increasing\n"
        "                       frequency index: 1 to 100000000, def.: 2048\n"
        "                       must be an integer power of 2";
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"x", "a", "b"}}) {
        const auto r = testutil::runvorken(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, usage);
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
