// Whole images through the compression and decompression pipelines.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "formats/streams.hpp"
#include "common/errors.hpp"
#include "library/run.hpp"
#include "testutil.hpp"

namespace fs = std::filesystem;
using namespace vorken;

namespace {

// Sends whole images through compression and back, and checks the exact bytes, the messages and
// the codes that come out. The in-memory tests build settings with compressing() or
// decompressing(), and run() passes them with an input buffer to runstreams and gathers the output
// in an Outcome, whose bytes are then the input of the next run. Other tests start the real
// program on files in a scratch folder, and one has netpbm read the result.
struct Outcome {
    std::vector<uint8_t> bytes;
    std::string error;  // "" on success
    int code = 0;
};

// One run between memory buffers, as the command line would make it.
Outcome run(RunSettings s, const std::vector<uint8_t>& input) {
    MemoryInStream in(input);
    Outcome o;
    // The stream writes into the Outcome itself, so what was written before an error stays there;
    // the short-input test reads that partial output.
    MemoryOutStream out(o.bytes);
    try {
        runstreams(s, in, out);
    } catch (const VorkenError& e) {
        // Only a VorkenError becomes a result. Another exception leaves this function and fails
        // the test.
        o.error = e.message();
        o.code = e.code();
    }
    return o;
}

// The arguments are positional, so a case that changes a late one spells out those before it:
// compressing(1, 5, 500) sets pred 1, evol 5 and trigger 500 and keeps the rest.
RunSettings compressing(int pred = 8, int evol = 3, int trigger = 0, int maxclen = 26, int wmistart = 0,
                     int wmimax = 6, int wminext = 2048) {
    RunSettings s;
    s.f_compress = 1;
    s.params.pred = pred;
    s.params.evol = evol;
    s.params.trigger = trigger;
    s.params.maxclen = maxclen;
    s.params.wmistart = wmistart;
    s.params.wmimax = wmimax;
    s.params.wminext = wminext;
    return s;
}

// The direction and the code path are all a decompression needs set here: pred, evol and the other
// parameters come from the file's header.
RunSettings decompressing(bool generic = false) {
    RunSettings s;
    s.f_compress = 0;
    s.generic8bpp = generic;
    return s;
}

// The samples of a PGM as the decompressor writes it back (maxval 2^bpp - 1).
std::vector<uint8_t> restoredpgm(int width, int height, int bpp, const std::vector<uint16_t>& samples) {
    return testutil::makepgm(width, height, (1 << bpp) - 1, samples);
}

const std::vector<uint8_t> example = testutil::makepgm(4, 2, 15, {3, 0, 5, 15, 2, 2, 2, 2});

TEST(Pipeline, WorkedExampleThroughTheCommandLine) {
    fs::path dir = testutil::scratchdir("example");
    testutil::writefile(dir / "in.pgm", example);
    auto r = testutil::runvorken({"c", (dir / "in.pgm").string(), (dir / "out.cdf").string(), "-pred", "-1",
                                  "-maxclen", "8", "-evol", "3", "-trigger", "0", "-wm", "0", "0", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The first 16 bytes are the header: width 4 and height 2 with the high byte first, depth 4,
    // pred -1 as 0xFF, evol 3, trigger 0, maxclen 8, then the three -wm values. The last of these
    // is stored as a power of two, so 1 becomes 0. Five bytes of coded samples follow.
    const std::vector<uint8_t> expected = {'C', 'D', 'F', 3, 0, 4, 0, 2, 4, 0xFF, 3, 0, 8, 0, 0, 0,
                                           0xB8, 0x50, 0xBA, 0xAD, 0x80};
    EXPECT_EQ(testutil::readfile(dir / "out.cdf"), expected);
    // The same file is restored without and with -generic8bpp, and both runs must give back the
    // input byte for byte.
    for (const char* generic : {"-echo", "-generic8bpp"}) {
        r = testutil::runvorken({"d", (dir / "out.cdf").string(), (dir / "back.pgm").string(), generic});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(testutil::readfile(dir / "back.pgm"), example);
    }
    fs::remove_all(dir);
}

// Generated images at every depth, through both code paths, with many
// parameter sets; the byte path and the 16-bit path write the same files.
TEST(Pipeline, RoundTripsEveryDepthAndParameterSet) {
    // The sets take pred through -1 to 8 and evol through 1, 3 and 5. A maxclen of 0 is a mark for
    // the loop below, not a value that reaches the coder.
    const RunSettings params[] = {
        compressing(),
        compressing(-1),
        compressing(0, 1),
        compressing(1, 5, 500),
        compressing(2, 3, 0, 31),
        compressing(3, 1, 2000, 0, 0, 15, 1),
        compressing(4, 5, 10, 0, 3, 3, 1),
        compressing(5, 3, 0, 0, 0, 15, 64),
        compressing(6, 1, 0, 0, 15, 15, 1),
        compressing(7, 5, 0, 0, 2, 9, 1 << 26),
        compressing(8, 3, 100, 0, 0, 6, 1),
    };
    int index = 0;
    for (int bpp = 1; bpp <= 16; ++bpp) {
        for (RunSettings s : params) {
            ++index;
            // The code length limit must exceed the depth by at least one. A 0 becomes that
            // minimum, 17 at 16 bits, while 26 and 31 stay as they are. As s is a copy, the next
            // depth finds the 0 again.
            s.params.maxclen = s.params.maxclen == 0 ? bpp + 1 : std::max(s.params.maxclen, bpp + 1);
            // Multiplying by 37 and 11 spreads the sizes: index 1 gives 38 x 12, and over the 176
            // runs each width from 1 to 70 and each height from 1 to 23 occurs, single columns and
            // single rows included.
            const int width = 1 + (index * 37) % 70, height = 1 + (index * 11) % 23;
            const auto samples = testutil::syntheticimage(width, height, bpp, static_cast<uint32_t>(index));
            const auto pgm = testutil::makepgm(width, height, (1 << bpp) - 1, samples);
            SCOPED_TRACE("bpp " + std::to_string(bpp) + " pred " + std::to_string(s.params.pred) + " " +
                         std::to_string(width) + "x" + std::to_string(height));
            const Outcome cdf = run(s, pgm);
            ASSERT_EQ(cdf.error, "");
            if (bpp <= 8) {
                // Samples of up to 8 bits can take either path, so the 16-bit one is forced here
                // and compared with the file just made. Deeper images have no byte path to
                // compare.
                s.generic8bpp = 1;
                ASSERT_EQ(run(s, pgm).bytes, cdf.bytes);
            }
            for (bool generic : {false, true}) {
                const Outcome back = run(decompressing(generic), cdf.bytes);
                ASSERT_EQ(back.error, "");
                ASSERT_EQ(back.bytes, pgm);
            }
        }
    }
}

// Depth, not maxval, travels in the file: a maxval of 1000 comes back as 1023.
TEST(Pipeline, MaxvalComesBackAsTheFullDepth) {
    // 1000 needs 10 bits, and 2^10 - 1 is 1023. The samples are not rescaled; only the maxval in
    // the header changes.
    const std::vector<uint16_t> samples = {0, 999, 1000, 17, 512, 3};
    const Outcome cdf = run(compressing(), testutil::makepgm(3, 2, 1000, samples));
    ASSERT_EQ(cdf.error, "");
    EXPECT_EQ(run(decompressing(), cdf.bytes).bytes, restoredpgm(3, 2, 10, samples));
}

// A 1-bit image 8 wide codes every sample in one bit, so its stream is as
// many bytes as it has rows. Heights just under 16384 put the stream's end in
// the last word of the decoder's first buffer.
TEST(Pipeline, StreamEndingInTheLastWordOfTheBuffer) {
    for (int height : {16379, 16380, 16381, 16382, 16383, 16384, 16385, 16388}) {
        std::vector<uint16_t> samples(8 * static_cast<std::size_t>(height));
        // The pattern mixes zeros and ones within a row and shifts from row to row: the first row
        // is 0 0 0 1 1 1 0 0, and the second starts with 1.
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint16_t>((i * 7 / 3 + i / 8) & 1);
        const auto pgm = testutil::makepgm(8, height, 1, samples);
        RunSettings s = compressing();
        // The header has to be there: the size check counts its 16 bytes, and decompression reads
        // the image size from it.
        s.noheader = 0;
        const Outcome cdf = run(s, pgm);
        ASSERT_EQ(cdf.error, "");
        // The file is not padded to whole words: 16379 rows give 16395 bytes. Without this check,
        // a change in coding could move the stream's end away from the buffer's edge and the test
        // would no longer reach it.
        ASSERT_EQ(cdf.bytes.size(), 16u + static_cast<std::size_t>(height)) << height;
        for (bool generic : {false, true}) {
            const Outcome back = run(decompressing(generic), cdf.bytes);
            EXPECT_EQ(back.error, "") << height;
            EXPECT_EQ(back.bytes, pgm) << height;
        }
    }
}

// A stream cut short must not decode to a wrong image with success; extra
// bytes after a complete stream are ignored.
TEST(Pipeline, CutStreamsFailAndTrailingBytesAreIgnored) {
    const auto samples = testutil::syntheticimage(300, 40, 12, 5);
    const auto pgm = testutil::makepgm(300, 40, 4095, samples);
    const Outcome cdf = run(compressing(), pgm);
    ASSERT_EQ(cdf.error, "");
    // Each number is how many bytes are taken off the end. The last leaves 17, the header and one
    // byte of the stream, so it is the coded data that runs out and not the header.
    for (std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{5}, cdf.bytes.size() / 2, cdf.bytes.size() - 17}) {
        std::vector<uint8_t> shorter(cdf.bytes.begin(), cdf.bytes.end() - static_cast<std::ptrdiff_t>(cut));
        const Outcome back = run(decompressing(), shorter);
        EXPECT_EQ(back.code, 4) << cut;
        EXPECT_TRUE(back.error == "error decompressing image" ||
                    back.error == "error decompressing (statdecompressrow())") << back.error;
    }
    std::vector<uint8_t> longer = cdf.bytes;
    longer.insert(longer.end(), 100000, 0x5A);
    EXPECT_EQ(run(decompressing(), longer).bytes, pgm);
}

TEST(Pipeline, HandMadeHeadersWithNoRowsOrEmptyRows) {
    // width 0 and height 0: only the PGM header is written.
    const std::vector<std::pair<int, int>> sizes = {{0, 5}, {7, 0}, {0, 0}};
    for (auto [width, height] : sizes) {
        // The low bytes of width and height sit at offsets 5 and 7. The final 11 stands for a
        // wminext of 2^11 = 2048. No coded data follows, so a decoder that asked for some would
        // fail here.
        std::vector<uint8_t> cdf = {'C', 'D', 'F', 3, 0, static_cast<uint8_t>(width), 0,
                                    static_cast<uint8_t>(height), 8, 8, 3, 0, 26, 0, 6, 11};
        const Outcome back = run(decompressing(), cdf);
        EXPECT_EQ(back.error, "");
        const std::string header = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
        EXPECT_EQ(std::string(back.bytes.begin(), back.bytes.end()), header);
    }
}

// The limit is the depth and not the maxval: 1000 announces 10 bits, so the value that must fail
// is 1024. The pair 255, 255 is the counterexample, the largest sample that 8 bits hold.
TEST(Pipeline, SamplesAboveTheDepthAreRefused) {
    // maxval 15 announces 4 bits; a sample of 16 does not fit them.
    for (auto [maxval, bad] : {std::pair{15, 16}, {1, 2}, {1000, 1024}, {255, 255}}) {
        const Outcome o = run(compressing(), testutil::makepgm(2, 2, maxval, {0, 1, static_cast<uint16_t>(bad), 0}));
        if (maxval == 255) {
            EXPECT_EQ(o.error, "");
            continue;
        }
        EXPECT_EQ(o.error, "pixel value out of range in infile") << maxval;
        EXPECT_EQ(o.code, 4);
    }
}

TEST(Pipeline, DecorrelatedRowsOnly) {
    RunSettings s = compressing(1);
    s.decoronly = 1;
    s.noheader = 1;
    const auto pgm8 = testutil::makepgm(3, 1, 255, {10, 12, 9});
    // With pred 1 each sample is predicted by its left neighbour and the first by 0, giving
    // differences 10, 2 and -3. A difference d of 0 or more is written as 2d and a negative one as
    // -2d - 1, hence 20, 4 and 5.
    EXPECT_EQ(run(s, pgm8).bytes, (std::vector<uint8_t>{20, 4, 5}));
    s.generic8bpp = 1;
    EXPECT_EQ(run(s, pgm8).bytes, (std::vector<uint8_t>{20, 0, 4, 0, 5, 0}));  // host order, little-endian
    s.generic8bpp = 0;
    s.params.pred = -1;
    // With pred -1 the sample is written as it is, not doubled. A depth of 10 bits takes two bytes
    // even with generic8bpp off: 300 = 256 + 44, low byte first.
    EXPECT_EQ(run(s, testutil::makepgm(1, 1, 1023, {300})).bytes, (std::vector<uint8_t>{44, 1}));
    s.params.evol = 0;  // no model is built, so an obsolete structure passes
    s.noheader = 0;
    const Outcome o = run(s, testutil::makepgm(2, 3, 255, {1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.bytes.size(), 16u + 6u);
}

TEST(Pipeline, ShortPixelInputKeepsTheCompleteWordsBefore) {
    // 64 x 10, then only 3 rows and a bit of the 4th: every row fills whole
    // words, so rows 0-2 are written before the read fails.
    const auto samples = testutil::syntheticimage(64, 10, 8, 9);
    auto pgm = testutil::makepgm(64, 10, 255, samples);
    RunSettings full = compressing(-1);
    // Without a header the output is code words alone, so its length can be tested for whole
    // 4-byte words.
    full.noheader = 1;
    const Outcome whole = run(full, pgm);
    // Of 640 pixel bytes 394 go, leaving 246: three rows of 64 and 54 bytes of the fourth. The
    // full run above must come before this cut, as it supplies the bytes to compare with.
    pgm.resize(pgm.size() - 64 * 6 - 10);
    const Outcome o = run(full, pgm);
    EXPECT_EQ(o.error, "error reading pixels from infile");
    EXPECT_EQ(o.code, 4);
    ASSERT_GT(o.bytes.size(), 0u);
    EXPECT_LE(o.bytes.size(), whole.bytes.size());
    EXPECT_EQ(o.bytes.size() % 4, 0u);
    EXPECT_TRUE(std::equal(o.bytes.begin(), o.bytes.end(), whole.bytes.begin()));
}

// Every image of the corpus through the program: both compression paths
// write the same file, and both decompression paths restore the image.
TEST(Corpus, RoundTripsThroughTheProgram) {
    const fs::path corpus = testutil::corpusdir();
    std::vector<fs::path> images;
    if (!corpus.empty())
        for (const auto& e : fs::directory_iterator(corpus))
            if (e.path().extension() == ".pgm") images.push_back(e.path());
    // This covers both a missing corpus and a corpus folder without a .pgm file.
    if (images.empty()) {
        std::cout << testutil::nocorpus() << ": the shipped samples only\n";
        // There is no filter on the extension here, so everything in the samples folder must be an
        // image the program can compress.
        for (const auto& e : fs::directory_iterator(testutil::sourcedir() / "samples")) images.push_back(e.path());
    }
    fs::path dir = testutil::scratchdir("corpus");
    for (const fs::path& image : images) {
        SCOPED_TRACE(image.filename().string());
        const std::string a = (dir / "a.cdf").string(), b = (dir / "b.cdf").string(), out = (dir / "o.pgm").string();
        ASSERT_EQ(testutil::runvorken({"c", image.string(), a}).status, 0);
        ASSERT_EQ(testutil::runvorken({"c", image.string(), b, "-generic8bpp"}).status, 0);
        EXPECT_EQ(testutil::readfile(a), testutil::readfile(b));
        // The comparison is byte for byte, header included. An image whose maxval is not 2^n - 1
        // would come back with another maxval and fail.
        const auto original = testutil::readfile(image);
        for (const char* path : {"-noheader", "-generic8bpp"}) {
            std::vector<std::string> args = {"d", a, out};
            // "-noheader" only marks the plain run and is never passed on; the second round adds
            // -generic8bpp.
            if (std::string(path) != "-noheader") args.push_back(path);
            ASSERT_EQ(testutil::runvorken(args).status, 0);
            EXPECT_TRUE(testutil::readfile(out) == original) << path;
        }
    }
    fs::remove_all(dir);
}

// Returns what the command prints on standard output. The exit status is dropped, so a command
// that fails to start and one that prints nothing both give an empty string.
std::string shell(const std::string& command) {
    std::string output;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
        pclose(p);
    }
    return output;
}

// The restored file is a PGM that an independent reader takes: netpbm
// reports its size and depth and gives back the same samples as text.
TEST(Pipeline, RestoredFilesReadByNetpbm) {
    if (shell("command -v pamfile pnmtoplainpnm 2>/dev/null").empty()) GTEST_SKIP() << "netpbm not installed";
    fs::path dir = testutil::scratchdir("netpbm");
    struct Case {
        int width, height, bpp;
    };
    // The depths lie on both sides of 8 bits. Above it a PGM sample takes two bytes, so netpbm
    // also confirms their order, which a round trip through our own code could not.
    for (Case c : {Case{5, 3, 2}, Case{7, 4, 4}, Case{9, 2, 8}, Case{6, 5, 12}, Case{3, 3, 16}}) {
        const auto samples = testutil::syntheticimage(c.width, c.height, c.bpp, 21);
        const Outcome cdf = run(compressing(), testutil::makepgm(c.width, c.height, (1 << c.bpp) - 1, samples));
        testutil::writefile(dir / "in.cdf", cdf.bytes);
        ASSERT_EQ(testutil::runvorken({"d", (dir / "in.cdf").string(), (dir / "out.pgm").string()}).status, 0);
        const std::string info = shell("pamfile " + (dir / "out.pgm").string());
        std::ostringstream expected;
        // The text has to match pamfile's wording, including the two spaces before maxval; the
        // first case expects "PGM raw, 5 by 3  maxval 3". It is searched for within the line, as
        // the file name comes first.
        expected << "PGM raw, " << c.width << " by " << c.height << "  maxval " << ((1 << c.bpp) - 1);
        EXPECT_NE(info.find(expected.str()), std::string::npos) << info;
        std::istringstream plain(shell("pnmtoplainpnm " + (dir / "out.pgm").string()));
        std::string magic;
        int w, h, maxval;
        // Size and maxval are read here to move past the header, so that the loop below starts at
        // the first sample.
        plain >> magic >> w >> h >> maxval;
        EXPECT_EQ(magic, "P2");
        std::vector<uint16_t> read(samples.size());
        for (uint16_t& v : read) plain >> v;
        EXPECT_EQ(read, samples);
    }
    fs::remove_all(dir);
}

}  // namespace
