// -auto: the predictor and model structure chosen per image. The choice is
// checked against the sizes of the explicit runs; its file against the file
// of the chosen -pred/-evol, the original samples and the default's size;
// its failures against those of the plain run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <regex>

#include "testutil.hpp"
#include "vorken/vorken.hpp"

namespace fs = std::filesystem;
using testutil::readfile;
using testutil::runvorken;

namespace {

struct Fixture {
    std::string name;
    int width, height, bpp;
    std::vector<uint16_t> samples;
};

// Rows that repeat the one above, columns that repeat the one up and to the
// left: images that one predictor codes far better than the default.
std::vector<uint16_t> shifted(int width, int height, int bpp, int shift, uint32_t seed) {
    const std::vector<uint16_t> noise = testutil::syntheticimage(width + height, 1, bpp, seed);
    std::vector<uint16_t> v(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) v[static_cast<std::size_t>(y) * width + x] = noise[x - shift * y + height];
    return v;
}

// A smooth 8-bit surface with noise: gradient and noise balanced so that the
// default predictor is as good as any.
std::vector<uint16_t> waves(int width, int height, double frequency, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint16_t> v(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int noise = static_cast<int>(rng() % 7 + rng() % 7) - 6;
            const double g = 128 + 100 * std::sin(0.7 * frequency * x) * std::cos(0.5 * frequency * y);
            v[static_cast<std::size_t>(y) * width + x] =
                static_cast<uint16_t>(std::clamp(static_cast<int>(std::lround(g)) + noise, 0, 255));
        }
    return v;
}

Fixture synthetic(int w, int h, int bpp, uint32_t seed) {
    return {std::to_string(bpp) + "-bit " + std::to_string(w) + "x" + std::to_string(h), w, h, bpp,
            testutil::syntheticimage(w, h, bpp, seed)};
}

std::vector<uint8_t> pgmof(const Fixture& f) { return testutil::makepgm(f.width, f.height, (1 << f.bpp) - 1, f.samples); }

struct Choice {
    int pred, evol;
    bool operator==(const Choice&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Choice& c) { return os << "-pred " << c.pred << " -evol " << c.evol; }

// The choice an -echo listing shows.
Choice listed(const std::string& out) {
    std::smatch p, e;
    if (!std::regex_search(out, p, std::regex("\npred=(-?[0-9]+)")) || !std::regex_search(out, e, std::regex("\nevol=([0-9]+)")))
        return {99, 99};
    return {std::stoi(p[1]), std::stoi(e[1])};
}

class Workdir {
public:
    explicit Workdir(const std::string& name) : dir_(testutil::scratchdir(name)) {}
    ~Workdir() { fs::remove_all(dir_); }
    std::string operator/(const std::string& file) const { return (dir_ / file).string(); }

private:
    fs::path dir_;
};

std::size_t compressedsize(const std::string& in, const std::string& out, Choice c) {
    EXPECT_EQ(runvorken({"c", in, out, "-pred", std::to_string(c.pred), "-evol", std::to_string(c.evol)}).status, 0);
    return fs::file_size(out);
}

// What -auto must choose when its sample is the whole image, taking the
// file sizes of the explicit runs for its bit counts: the best predictor
// under evol 3 (the earlier among equals), then that predictor under evol
// 1 or 5 if either is smaller still, kept only if it beats the default by
// more than 1/400. `exact` turns false when bytes rounded from bits could
// decide a comparison differently.
Choice modelchoice(const std::map<std::pair<int, int>, std::size_t>& size, bool& exact) {
    exact = true;
    auto near = [&](std::size_t a, std::size_t b) { return (a > b ? a - b : b - a) <= 1; };
    int pred = -1;
    for (int p = -1; p <= 8; ++p)
        if (size.at({p, 3}) < size.at({pred, 3})) pred = p;
    for (int p = -1; p <= 8; ++p)
        if (p != pred && near(size.at({p, 3}), size.at({pred, 3}))) exact = false;
    Choice best{pred, 3};
    for (int e : {1, 5}) {
        if (near(size.at({pred, e}), size.at({best.pred, best.evol}))) exact = false;
        if (size.at({pred, e}) < size.at({best.pred, best.evol})) best = {pred, e};
    }
    const std::size_t standard = size.at({8, 3}), chosen = size.at({best.pred, best.evol});
    const auto diff = static_cast<long long>(chosen * 400) - static_cast<long long>(standard * 399);
    if (std::llabs(diff) <= 400 * 2) exact = false;
    return diff < 0 ? best : Choice{8, 3};
}

// Images of at most 8192 samples: the sample is the whole image.
std::vector<Fixture> smallfixtures() {
    return {
        synthetic(96, 80, 8, 1),
        synthetic(128, 64, 12, 2),
        synthetic(64, 128, 16, 3),
        synthetic(100, 80, 4, 4),
        synthetic(90, 90, 1, 5),
        {"8-bit vertical", 96, 80, 8, shifted(96, 80, 8, 0, 6)},
        {"16-bit diagonal", 80, 96, 16, shifted(80, 96, 16, 1, 7)},
        // evol 1 or 5 is smaller, by less than the margin that keeps the default
        {"8-bit waves", 96, 80, 8, waves(96, 80, 0.156, 1)},
    };
}

TEST(Auto, SmallImagesGetTheSmallestCandidate) {
    Workdir dir("auto-small");
    int moved = 0;
    for (const Fixture& f : smallfixtures()) {
        SCOPED_TRACE(f.name);
        const std::string in = dir / "in.pgm", autofile = dir / "auto.cdf", explicitfile = dir / "explicit.cdf";
        testutil::writefile(in, pgmof(f));
        std::map<std::pair<int, int>, std::size_t> size;
        for (int p = -1; p <= 8; ++p)
            for (int e : {1, 3, 5}) size[{p, e}] = compressedsize(in, explicitfile, {p, e});
        bool exact = false;
        const Choice expected = modelchoice(size, exact);

        const testutil::RunResult r = runvorken({"c", in, autofile, "-auto", "-echo"});
        ASSERT_EQ(r.status, 0) << r.err;
        const Choice chosen = listed(r.out);
        const std::vector<uint8_t> cdf = readfile(autofile);
        ASSERT_GE(cdf.size(), 16u);
        // The listing comes after the choice: it shows what the header holds.
        EXPECT_EQ(chosen, (Choice{static_cast<int8_t>(cdf[9]), cdf[10]}));
        const std::size_t expectedsize = size[{expected.pred, expected.evol}];
        if (exact) {
            EXPECT_EQ(chosen, expected);
        } else {
            EXPECT_EQ(cdf.size(), expectedsize) << "near tie: the size decides";
        }
        moved += !(chosen == Choice{8, 3});

        compressedsize(in, explicitfile, chosen);
        EXPECT_EQ(cdf, readfile(explicitfile));
        ASSERT_EQ(runvorken({"d", autofile, dir / "back.pgm"}).status, 0);
        EXPECT_EQ(readfile(dir / "back.pgm"), pgmof(f));
    }
    EXPECT_GE(moved, 3) << "the structured fixtures want other predictors";
}

// Larger than the rows held back (2 MiB): the sample lies in the top rows,
// the rest streams on behind them, from a file or a pipe alike.
TEST(Auto, LargeImagesFromAFileAndAPipe) {
    Workdir dir("auto-large");
    const std::vector<Fixture> fixtures = {
        {"8-bit vertical 2400x1000", 2400, 1000, 8, shifted(2400, 1000, 8, 0, 8)},
        synthetic(1100, 1000, 16, 9),
        synthetic(1500, 700, 10, 10),
    };
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        const std::string in = dir / "in.pgm", autofile = dir / "auto.cdf";
        testutil::writefile(in, pgmof(f));
        const testutil::RunResult r = runvorken({"c", in, autofile, "-auto", "-echo"});
        ASSERT_EQ(r.status, 0) << r.err;
        const Choice chosen = listed(r.out);
        const std::string piped = dir / "piped.cdf";
        const std::string command = "cat '" + in + "' | '" VORKEN_BINARY "' c /dev/stdin '" + piped + "' -auto";
        ASSERT_EQ(std::system(command.c_str()), 0);
        const std::vector<uint8_t> cdf = readfile(autofile);
        EXPECT_EQ(cdf, readfile(piped));
        const std::size_t standard = compressedsize(in, dir / "default.cdf", {8, 3});
        EXPECT_EQ(cdf.size(), compressedsize(in, dir / "explicit.cdf", chosen));
        EXPECT_EQ(cdf, readfile(dir / "explicit.cdf"));
        EXPECT_LE(cdf.size(), standard + standard / 100);
        if (f.name.find("vertical") != std::string::npos) {
            EXPECT_EQ(chosen.pred, 2);
            EXPECT_LT(cdf.size(), standard / 2);
        }
        ASSERT_EQ(runvorken({"d", autofile, dir / "back.pgm"}).status, 0);
        EXPECT_EQ(readfile(dir / "back.pgm"), pgmof(f));
    }
}

// -auto reads rows before the header is written; what goes wrong there ends
// the run exactly as without -auto.
TEST(Auto, FailsAsThePlainRunDoes) {
    Workdir dir("auto-fail");
    const Fixture big = synthetic(1100, 1000, 16, 11);  // more rows than are held back
    const std::vector<uint8_t> full = pgmof(big);
    const std::size_t header = full.size() - big.samples.size() * 2;
    auto cut = [&](std::size_t samples) { return std::vector<uint8_t>(full.begin(), full.begin() + header + 2 * samples); };
    std::vector<uint8_t> outofrange = testutil::makepgm(300, 200, 1000, testutil::syntheticimage(300, 200, 10, 12));
    outofrange[outofrange.size() - 300 * 2 * 100] = 0x04;  // a sample of 1024 or more in row 100
    struct Case {
        std::string name;
        std::vector<uint8_t> pgm;
        std::vector<std::string> switches;
        bool sameoutput;  // nothing is chosen before the failure
    };
    const std::vector<Case> cases = {
        {"ends within the held rows", cut(1100 * 300 + 7), {}, true},
        {"ends after the held rows", cut(1100 * 990), {}, false},
        {"empty after the header", cut(0), {}, true},
        {"sample above maxval", outofrange, {}, false},
        {"invalid parameters, listed first", pgmof(synthetic(64, 64, 8, 13)), {"-maxclen", "8", "-echo"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::writefile(dir / "in.pgm", c.pgm);
        // One output name for both runs: the listing shows it.
        std::vector<std::string> args = {"c", dir / "in.pgm", dir / "out.cdf"};
        args.insert(args.end(), c.switches.begin(), c.switches.end());
        const testutil::RunResult a = runvorken(args);
        const bool written = fs::exists(dir / "out.cdf");
        const std::vector<uint8_t> plain = written ? readfile(dir / "out.cdf") : std::vector<uint8_t>{};
        fs::remove(dir / "out.cdf");
        args.push_back("-auto");
        const testutil::RunResult b = runvorken(args);
        EXPECT_NE(a.status, 0);
        EXPECT_EQ(a.status, b.status);
        EXPECT_EQ(a.out, b.out);
        EXPECT_EQ(a.err, b.err);
        EXPECT_EQ(written, fs::exists(dir / "out.cdf"));
        if (c.sameoutput && written) {
            EXPECT_EQ(plain, readfile(dir / "out.cdf"));
        }
        fs::remove(dir / "out.cdf");
    }
}

TEST(Auto, LibraryChoosesAsTheCommandLine) {
    Workdir dir("auto-library");
    for (const Fixture& f : {synthetic(700, 500, 8, 14), Fixture{"16-bit diagonal", 900, 1300, 16, shifted(900, 1300, 16, 1, 15)}}) {
        SCOPED_TRACE(f.name);
        testutil::writefile(dir / "in.pgm", pgmof(f));
        // Other parameters come along: they shape the candidates' coding.
        const testutil::RunResult r =
            runvorken({"c", dir / "in.pgm", dir / "auto.cdf", "-auto", "-echo", "-maxclen", "20", "-wm", "1", "7", "512"});
        ASSERT_EQ(r.status, 0) << r.err;
        const vorken::Params base{.maxclen = 20, .wmistart = 1, .wmimax = 7, .wminext = 512};
        // A region of a wider buffer, through a stride.
        const int stride = f.width + 3;
        std::vector<uint16_t> wide(static_cast<std::size_t>(stride) * f.height, 0xffff);
        for (int y = 0; y < f.height; ++y)
            std::copy_n(f.samples.begin() + static_cast<std::ptrdiff_t>(y) * f.width, f.width,
                        wide.begin() + static_cast<std::ptrdiff_t>(y) * stride);
        const vorken::Geometry g{f.width, f.height, f.bpp};
        vorken::Params p = vorken::chooseparams(std::span<const uint16_t>(wide), g, base, stride);
        if (f.bpp <= 8) {
            std::vector<uint8_t> bytes(wide.begin(), wide.end());
            EXPECT_EQ(vorken::chooseparams(std::span<const uint8_t>(bytes), g, base, stride), p);
        }
        EXPECT_EQ((Choice{p.pred, p.evol}), listed(r.out));
        vorken::Params rest = p;
        rest.pred = base.pred;
        rest.evol = base.evol;
        EXPECT_EQ(rest, base);
        EXPECT_EQ(vorken::compress(std::span<const uint16_t>(f.samples), g, p), readfile(dir / "auto.cdf"));
    }
    const std::vector<uint8_t> few(10);
    try {
        vorken::chooseparams(std::span<const uint8_t>(few), {4, 4, 8});
        ADD_FAILURE() << "a buffer too small for the geometry was taken";
    } catch (const vorken::Error& e) {
        EXPECT_EQ(e.code(), 4);
        EXPECT_STREQ(e.message(), "error reading pixels from infile");
    }
}

// On the corpus: -auto comes close to the best of all 30 parameter pairs in
// total, never costs much on one image, and writes the explicit choice's
// file.
TEST(Corpus, AutoParametersAgainstTheDefault) {
    const fs::path corpus = testutil::corpusdir();
    if (corpus.empty()) GTEST_SKIP() << "no corpus at ../shared/corpus";
    Workdir dir("auto-corpus");
    std::size_t standardtotal = 0, autototal = 0;
    for (const auto& entry : fs::directory_iterator(corpus)) {
        if (entry.path().extension() != ".pgm") continue;
        const std::string in = entry.path().string(), name = entry.path().filename().string();
        SCOPED_TRACE(name);
        const testutil::RunResult r = runvorken({"c", in, dir / "auto.cdf", "-auto", "-echo"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::size_t standard = compressedsize(in, dir / "default.cdf", {8, 3});
        const std::size_t chosen = compressedsize(in, dir / "explicit.cdf", listed(r.out));
        EXPECT_EQ(readfile(dir / "auto.cdf"), readfile(dir / "explicit.cdf"));
        EXPECT_LE(chosen, standard + standard / 100);
        standardtotal += standard;
        autototal += chosen;
    }
    ASSERT_GT(standardtotal, 0u);
    // The best of all 30 parameter pairs per image gives 0.932 of the default.
    EXPECT_LT(static_cast<double>(autototal), 0.94 * static_cast<double>(standardtotal));
}

}  // namespace
