// The check trailer: its CRC-32C in both copies, its bytes, the damage it
// finds that the stream alone lets through, the maxval it brings back, and
// the library calls that write and verify it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>

#include "common/crc32c.hpp"
#include "common/dispatch.hpp"
#include "testutil.hpp"
#include "vorken/vorken.hpp"

namespace fs = std::filesystem;

namespace {

// CRC-32C one bit at a time, straight from the definition: reflected
// polynomial 0x82F63B78, register and result complemented.
uint32_t modelcrc(const std::vector<uint8_t>& bytes, uint32_t crc = 0) {
    crc = ~crc;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ ((crc & 1) ? 0x82F63B78u : 0);
    }
    return ~crc;
}

std::vector<vorken::RowLoops> copies() {
    std::vector<vorken::RowLoops> c{vorken::RowLoops::baseline};
    if (vorken::rowloopsavailable(vorken::RowLoops::v3)) c.push_back(vorken::RowLoops::v3);
    return c;
}

TEST(Checksum, BothCopiesGiveTheStandardCheckValue) {
    const std::string text = "123456789";
    for (vorken::RowLoops copy : copies())
        EXPECT_EQ(vorken::crc32c(copy, 0, reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0xE3069283u);
    EXPECT_EQ(modelcrc({text.begin(), text.end()}), 0xE3069283u);
}

// Every length from 0 to 40 and lengths about the blocks of interleaved
// lanes (3 x 256 bytes) at every alignment, chained in two pieces, and
// 16-bit samples in both of their PGM forms: the model's value each time.
TEST(Checksum, BlocksAndSamplesMatchTheModelInBothCopies) {
    std::mt19937 random(7);
    std::vector<uint8_t> bytes(2400);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    std::vector<uint16_t> samples(1200);
    for (uint16_t& s : samples) s = static_cast<uint16_t>(random());
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 40; ++n) lengths.push_back(n);
    for (std::size_t n : {767, 768, 769, 1536, 2311, 2390}) lengths.push_back(n);
    for (vorken::RowLoops copy : copies()) {
        for (std::size_t at = 0; at < 8; ++at)
            for (std::size_t n : lengths) {
                const std::vector<uint8_t> block(bytes.begin() + at, bytes.begin() + at + n);
                const uint32_t first = vorken::crc32c(copy, 0, bytes.data() + at, n / 3);
                EXPECT_EQ(vorken::crc32c(copy, first, bytes.data() + at + n / 3, n - n / 3), modelcrc(block))
                    << "length " << n << " at " << at;
            }
        for (std::size_t n : lengths) {
            n /= 2;
            std::vector<uint8_t> wide, narrow;
            for (std::size_t i = 0; i < n; ++i) {
                wide.push_back(static_cast<uint8_t>(samples[i] >> 8));
                wide.push_back(static_cast<uint8_t>(samples[i]));
                narrow.push_back(static_cast<uint8_t>(samples[i]));
            }
            EXPECT_EQ(vorken::crc32csamples(copy, 5, samples.data(), n, 2), modelcrc(wide, 5)) << n;
            EXPECT_EQ(vorken::crc32csamples(copy, 5, samples.data(), n, 1), modelcrc(narrow, 5)) << n;
        }
    }
}

// The images of the damage table: a photograph-like 8-bit image, a 12-bit
// one whose maxval is not 2^bpp - 1, a 16-bit one and a bilevel page.
struct Sample {
    const char* name;
    int width, height, bpp, maxval;
};

const Sample samples[] = {
    {"photo8", 24, 16, 8, 255},
    {"maxval4000", 16, 12, 12, 4000},
    {"maxval600", 14, 9, 10, 600},  // a header one digit shorter than that of 2^bpp - 1
    {"deep16", 12, 10, 16, 65535},
    {"bilevel", 64, 24, 1, 1},
};

std::vector<uint8_t> samplepgm(const Sample& s) {
    std::vector<uint16_t> v = testutil::syntheticimage(s.width, s.height, s.bpp, 11);
    for (uint16_t& x : v) x = static_cast<uint16_t>(std::min<int>(x, s.maxval));
    return testutil::makepgm(s.width, s.height, s.maxval, v);
}

// The last 16 bytes as laid out: "CDFt", version 1, a zero, maxval and the
// samples' CRC big-endian, then the CRC of those twelve bytes.
TEST(CheckTrailer, IsTheDefaultFileFollowedByItsSixteenBytes) {
    for (const Sample& s : samples) {
        const std::vector<uint8_t> pgm = samplepgm(s);
        const std::vector<uint8_t> plain = vorken::compresspgm(pgm);
        vorken::Options check;
        check.check = true;
        const std::vector<uint8_t> checked = vorken::compresspgm(pgm, {}, check);
        ASSERT_EQ(checked.size(), plain.size() + 16) << s.name;
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), checked.begin())) << s.name;
        const std::size_t samplebytes = std::size_t(s.width) * s.height * (s.bpp > 8 ? 2 : 1);
        const uint32_t crc = modelcrc({pgm.end() - static_cast<std::ptrdiff_t>(samplebytes), pgm.end()});
        std::vector<uint8_t> want = {'C', 'D', 'F', 't', 1, 0, static_cast<uint8_t>(s.maxval >> 8),
                                     static_cast<uint8_t>(s.maxval)};
        for (int i = 24; i >= 0; i -= 8) want.push_back(static_cast<uint8_t>(crc >> i));
        const uint32_t own = modelcrc(want);
        for (int i = 24; i >= 0; i -= 8) want.push_back(static_cast<uint8_t>(own >> i));
        EXPECT_EQ(std::vector<uint8_t>(checked.end() - 16, checked.end()), want) << s.name;
    }
}

enum class Outcome { detected, intact, silent };

Outcome decode(const std::vector<uint8_t>& cdf, const std::vector<uint8_t>& pgm) {
    try {
        return vorken::decompresspgm(cdf) == pgm ? Outcome::intact : Outcome::silent;
    } catch (const vorken::Error& e) {
        EXPECT_EQ(e.code() == 3 || e.code() == 1 || e.code() == 4 || e.code() == 100, true) << e.message();
        return Outcome::detected;
    }
}

// Every bit of the file flipped and every cut: with the trailer, each
// damaged file fails or restores the image exactly (a flip in a padding bit
// or a header field that changes nothing), except the cut at the stream's
// end, which leaves a valid file without a trailer: the samples come back,
// with maxval 2^bpp - 1. Without it, many damaged files decode silently
// to another image.
TEST(CheckTrailer, FindsEveryDamagedFileTheStreamLetsThrough) {
    vorken::Options check;
    check.check = true;
    for (const Sample& s : samples) {
        const std::vector<uint8_t> pgm = samplepgm(s);
        for (bool withcheck : {false, true}) {
            const std::vector<uint8_t> cdf = vorken::compresspgm(pgm, {}, withcheck ? check : vorken::Options{});
            const std::size_t streamend = withcheck ? cdf.size() - 16 : cdf.size();
            int counts[3] = {};
            std::vector<std::string> silent;
            for (std::size_t bit = 0; bit < 8 * cdf.size(); ++bit) {
                std::vector<uint8_t> damaged = cdf;
                damaged[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
                const Outcome o = decode(damaged, pgm);
                ++counts[static_cast<int>(o)];
                if (o == Outcome::silent) silent.push_back("flip " + std::to_string(bit));
            }
            for (std::size_t n = 0; n < cdf.size(); ++n) {
                const std::vector<uint8_t> damaged(cdf.begin(), cdf.begin() + static_cast<std::ptrdiff_t>(n));
                const Outcome o = decode(damaged, pgm);
                ++counts[static_cast<int>(o)];
                if (o == Outcome::silent && !(withcheck && n == streamend)) silent.push_back("cut " + std::to_string(n));
            }
            std::cout << s.name << (withcheck ? " with" : " without") << " the trailer, " << cdf.size()
                      << " bytes: " << counts[0] << " detected, " << counts[1] << " intact, " << counts[2]
                      << " silently wrong\n";
            if (withcheck) {
                EXPECT_TRUE(silent.empty()) << s.name << ": " << silent.front();
                // The one cut the trailer cannot see: the samples are right.
                const std::vector<uint8_t> cut(cdf.begin(), cdf.begin() + static_cast<std::ptrdiff_t>(streamend));
                const std::vector<uint8_t> back = vorken::decompresspgm(cut);
                const auto samplebytes = static_cast<std::ptrdiff_t>(s.width * s.height * (s.bpp > 8 ? 2 : 1));
                EXPECT_TRUE(std::equal(back.end() - samplebytes, back.end(), pgm.end() - samplebytes)) << s.name;
            } else {
                EXPECT_GT(counts[2], 0) << s.name;
            }
        }
    }
}

// Through the program, from a file and from a pipe: a test finds the
// trailer's damage, a decompression brings the maxval back.
TEST(CheckTrailer, ProgramVerifiesFilesAndPipesAndRestoresTheMaxval) {
    const fs::path dir = testutil::scratchdir("checktrailer");
    const Sample& s = samples[1];
    const std::vector<uint8_t> pgm = samplepgm(s);
    testutil::writefile(dir / "in.pgm", pgm);
    ASSERT_EQ(testutil::runvorken({"c", (dir / "in.pgm").string(), (dir / "c.cdf").string(), "-check"}).status, 0);
    const std::vector<uint8_t> cdf = testutil::readfile(dir / "c.cdf");
    // Bands on several threads, and 16-bit rows for an 8-bit image, give
    // the same file.
    testutil::writefile(dir / "photo.pgm", samplepgm(samples[0]));
    ASSERT_EQ(testutil::runvorken({"c", (dir / "photo.pgm").string(), (dir / "photo.cdf").string(), "-check"}).status, 0);
    for (const auto& [image, more] : {std::pair<std::string, std::string>{"in", "-threads"}, {"photo", "-threads"},
                                      {"photo", "-generic8bpp"}}) {
        std::vector<std::string> args{"c", (dir / (image + ".pgm")).string(), (dir / "more.cdf").string(), "-check",
                                      more};
        if (more == "-threads") args.push_back("3");
        ASSERT_EQ(testutil::runvorken(args).status, 0);
        EXPECT_TRUE(testutil::readfile(dir / "more.cdf") == testutil::readfile(dir / (image == "in" ? "c.cdf" : "photo.cdf")))
            << image << " " << more;
    }
    ASSERT_EQ(testutil::runvorken({"d", (dir / "c.cdf").string(), (dir / "back.pgm").string()}).status, 0);
    EXPECT_TRUE(testutil::readfile(dir / "back.pgm") == pgm);
    const testutil::Stdin pipe{testutil::Stdin::Kind::pipe, std::string(cdf.begin(), cdf.end())};
    const testutil::RunResult piped = testutil::runvorken({"d", "-", "-"}, pipe);
    EXPECT_EQ(piped.status, 0);
    EXPECT_TRUE(piped.out == std::string(pgm.begin(), pgm.end()));
    // From a pipe into a file, decoded as it arrives: the header takes the
    // trailer's maxval at the end, also when it is shorter than the one
    // written first.
    for (const Sample* sample : {&samples[1], &samples[2]}) {
        const std::vector<uint8_t> source = samplepgm(*sample);
        const std::vector<uint8_t> packed = vorken::compresspgm(source, {}, [] {
            vorken::Options o;
            o.check = true;
            return o;
        }());
        const testutil::Stdin in{testutil::Stdin::Kind::pipe, std::string(packed.begin(), packed.end())};
        for (const char* more : {"-v", "-check", "-noheader"}) {
            fs::remove(dir / "piped.pgm");
            const testutil::RunResult r = testutil::runvorken({"d", "-", (dir / "piped.pgm").string(), more}, in);
            EXPECT_EQ(r.status, 0) << sample->name << " " << more;
            const std::vector<uint8_t> back = testutil::readfile(dir / "piped.pgm");
            const std::size_t samplebytes = std::size_t(sample->width) * sample->height * 2;
            if (std::string(more) == "-noheader") {
                EXPECT_TRUE(back.size() == samplebytes &&
                            std::equal(back.begin(), back.end(), source.end() - static_cast<std::ptrdiff_t>(samplebytes)))
                    << sample->name;
            } else {
                EXPECT_TRUE(back == source) << sample->name << " " << more;
            }
            if (std::string(more) == "-v") {
                EXPECT_NE(r.err.find(" " + std::to_string(source.size()) + " bytes, ratio"), std::string::npos) << r.err;
            }
        }
    }

    // The trailer's bytes damaged or cut, every way, and a cut into the stream.
    std::vector<std::vector<uint8_t>> damaged;
    for (std::size_t at = cdf.size() - 16; at < cdf.size(); ++at)
        for (int bit : {0x01, 0x80}) {
            damaged.push_back(cdf);
            damaged.back()[at] ^= static_cast<uint8_t>(bit);
        }
    for (std::size_t n = cdf.size() - 15; n < cdf.size(); ++n) damaged.emplace_back(cdf.begin(), cdf.begin() + n);
    damaged.emplace_back(cdf.begin(), cdf.end() - 17);
    for (const std::vector<uint8_t>& d : damaged) {
        testutil::writefile(dir / "d.cdf", d);
        const testutil::RunResult file = testutil::runvorken({"t", (dir / "d.cdf").string()});
        const testutil::RunResult frompipe =
            testutil::runvorken({"t", "-"}, {testutil::Stdin::Kind::pipe, std::string(d.begin(), d.end())});
        for (const testutil::RunResult& r : {file, frompipe}) {
            EXPECT_EQ(r.status, 4) << d.size() << " bytes";
            EXPECT_EQ(r.err, "\nVORKEN Error: error decompressing image");
            EXPECT_EQ(r.out, "");
        }
    }
    fs::remove_all(dir);
}

// Bytes after a stream are ignored by a decompression, as they always were;
// a test refuses them. Between the stream and a valid trailer they are
// damage. A pipe may hold no more than the most a stream of the header's
// geometry can take (here 6 samples of at most 26 bits: 20 bytes) and a
// trailer: more fails, where a file's rest is not read.
TEST(CheckTrailer, BytesAfterTheStreamFromFilesAndPipes) {
    const fs::path dir = testutil::scratchdir("checkjunk");
    const std::vector<uint8_t> pgm = testutil::makepgm(3, 2, 255, {1, 2, 3, 4, 5, 6});
    vorken::Options check;
    check.check = true;
    const std::vector<uint8_t> plain = vorken::compresspgm(pgm), checked = vorken::compresspgm(pgm, {}, check);
    ASSERT_LE(plain.size(), 16u + 20);
    auto withjunk = [&](std::size_t n, bool trailer) {
        std::vector<uint8_t> bytes = plain;
        bytes.insert(bytes.end(), n, 0x5A);
        if (trailer) bytes.insert(bytes.end(), checked.end() - 16, checked.end());
        return bytes;
    };
    const std::size_t most = 20 + 16 - (plain.size() - 16);  // junk a pipe still takes after this stream
    struct Case {
        std::vector<uint8_t> bytes;
        int file, pipe;  // the status of d from a file and from a pipe
    };
    for (const Case& c : {Case{withjunk(10, false), 0, 0}, Case{withjunk(most, false), 0, 0},
                          Case{withjunk(most + 1, false), 0, 4}, Case{withjunk(300, false), 0, 4},
                          Case{withjunk(10, true), 4, 4}, Case{withjunk(300, true), 4, 4}}) {
        const std::string file = (dir / "j.cdf").string();
        testutil::writefile(file, c.bytes);
        const testutil::Stdin pipe{testutil::Stdin::Kind::pipe, std::string(c.bytes.begin(), c.bytes.end())};
        EXPECT_EQ(testutil::runvorken({"d", file, (dir / "out.pgm").string()}).status, c.file) << c.bytes.size();
        EXPECT_EQ(testutil::runvorken({"d", "-", (dir / "out.pgm").string()}, pipe).status, c.pipe) << c.bytes.size();
        EXPECT_EQ(testutil::runvorken({"d", "-", "-"}, pipe).status, c.pipe) << c.bytes.size();
        EXPECT_EQ(testutil::runvorken({"t", file}).status, 4) << c.bytes.size();
        EXPECT_EQ(testutil::runvorken({"t", "-"}, pipe).status, 4) << c.bytes.size();
    }
    fs::remove_all(dir);
}

// A trailer made from its fields, with a correct trailer CRC: what a forger
// (or a faulty writer) could append.
std::vector<uint8_t> maketrailer(int maxval, uint32_t samplecrc) {
    std::vector<uint8_t> t = {'C', 'D', 'F', 't', 1, 0, static_cast<uint8_t>(maxval >> 8), static_cast<uint8_t>(maxval)};
    for (int i = 24; i >= 0; i -= 8) t.push_back(static_cast<uint8_t>(samplecrc >> i));
    const uint32_t own = modelcrc(t);
    for (int i = 24; i >= 0; i -= 8) t.push_back(static_cast<uint8_t>(own >> i));
    return t;
}

// A trailer whose maxval lies below a restored sample vouches for no PGM:
// the file fails, however good its CRCs. A maxval equal to the largest
// sample is right. So a compression with the trailer refuses a sample above
// the PGM's maxval (one within its depth is taken without the trailer).
TEST(CheckTrailer, MaxvalMustHoldEverySample) {
    const fs::path dir = testutil::scratchdir("checkmaxval");
    const vorken::Geometry g{40, 30, 12};
    std::vector<uint16_t> image = testutil::syntheticimage(g.width, g.height, g.bpp, 9);
    for (uint16_t& v : image) v = static_cast<uint16_t>(2048 + v % 900);
    image[777] = 3001;  // the largest sample, alone
    const std::vector<uint8_t> pgm = testutil::makepgm(g.width, g.height, 3001, image);
    vorken::Options check;
    check.check = true;
    const std::vector<uint8_t> cdf = vorken::compresspgm(pgm, {}, check);

    testutil::writefile(dir / "above.pgm", testutil::makepgm(g.width, g.height, 3000, image));
    const std::string above = (dir / "above.pgm").string(), abovecdf = (dir / "above.cdf").string();
    for (const auto& [args, status] :
         {std::pair<std::vector<std::string>, int>{{"c", above, abovecdf}, 0},
          {{"c", above, abovecdf, "-check"}, 4}, {{"c", above, abovecdf, "-check", "-threads", "3"}, 4}}) {
        fs::remove(abovecdf);
        const testutil::RunResult r = testutil::runvorken(args);
        EXPECT_EQ(r.status, status) << args.size();
        EXPECT_EQ(r.err, status == 0 ? "" : "\nVORKEN Error: pixel value out of range in infile");
        EXPECT_EQ(fs::exists(abovecdf), status == 0);
    }
    const uint32_t samplecrc = uint32_t{cdf[cdf.size() - 8]} << 24 | uint32_t{cdf[cdf.size() - 7]} << 16 |
                               uint32_t{cdf[cdf.size() - 6]} << 8 | cdf[cdf.size() - 5];
    for (const auto& [maxval, holds] : {std::pair{3001, true}, std::pair{3000, false}, std::pair{2048, false}}) {
        std::vector<uint8_t> forged(cdf.begin(), cdf.end() - 16);
        const std::vector<uint8_t> t = maketrailer(maxval, samplecrc);
        forged.insert(forged.end(), t.begin(), t.end());
        const std::string file = (dir / "f.cdf").string();
        testutil::writefile(file, forged);
        std::vector<uint16_t> back(image.size());
        bool refused = false;
        try {
            vorken::decompress(forged, std::span<uint16_t>(back));
        } catch (const vorken::Error& e) {
            refused = e.code() == 4;
        }
        EXPECT_EQ(refused, !holds) << maxval;
        for (bool generic : {false, true}) {
            std::vector<std::string> args{"d", file, (dir / "back.pgm").string()};
            if (generic) args.push_back("-threads"), args.push_back("2");
            const testutil::RunResult r = testutil::runvorken(args);
            EXPECT_EQ(r.status, holds ? 0 : 4) << maxval;
            EXPECT_EQ(r.err, holds ? "" : "\nVORKEN Error: error decompressing image") << maxval;
            EXPECT_EQ(fs::exists(dir / "back.pgm"), holds) << maxval;
            fs::remove(dir / "back.pgm");
        }
        EXPECT_EQ(testutil::runvorken({"t", file}).status, holds ? 0 : 4) << maxval;
    }
    fs::remove_all(dir);
}

TEST(CheckTrailer, LibraryWritesReportsAndVerifiesIt) {
    const vorken::Geometry g{20, 7, 10};
    const std::vector<uint16_t> image = testutil::syntheticimage(g.width, g.height, g.bpp, 3);
    vorken::Options check;
    check.check = true;
    // Rows 25 samples apart, the trailer's CRC of the image's rows alone.
    std::vector<uint16_t> strided(25 * 7, 0x3FF);
    for (int y = 0; y < g.height; ++y)
        std::copy_n(image.begin() + y * g.width, g.width, strided.begin() + y * 25);
    const std::vector<uint8_t> cdf = vorken::compress(std::span<const uint16_t>(strided), g, {}, 25, check);
    EXPECT_TRUE(cdf == vorken::compress(std::span<const uint16_t>(image), g, {}, 0, check));
    const vorken::Info info = vorken::info(cdf);
    EXPECT_TRUE(info.checked);
    EXPECT_EQ(info.maxval, 1023);
    EXPECT_FALSE(vorken::info(std::span(cdf).first(cdf.size() - 16)).checked);
    EXPECT_FALSE(vorken::info(std::span(cdf).first(cdf.size() - 1)).checked);

    std::vector<uint16_t> back(image.size());
    EXPECT_TRUE(vorken::decompress(cdf, std::span<uint16_t>(back)).checked);
    EXPECT_EQ(back, image);

    // The stream's last codeword bit flipped: every call refuses the file.
    std::vector<uint8_t> damaged = cdf;
    damaged[cdf.size() - 17] ^= 0x80;
    auto refused = [&](auto call) {
        try {
            call();
        } catch (const vorken::Error& e) {
            return e.code() == 4;
        }
        return false;
    };
    EXPECT_TRUE(refused([&] { vorken::decompress(damaged, std::span<uint16_t>(back)); }));
    EXPECT_TRUE(refused([&] { vorken::decompressimage(damaged); }));
    EXPECT_TRUE(refused([&] { vorken::decompress(std::span<const uint8_t>(damaged)); }));
    EXPECT_TRUE(refused([&] { vorken::decompresspgm(damaged); }));

    // With options.check, a file must end in a valid trailer: one without a
    // trailer, or whose trailer was overwritten, is refused by every call;
    // one with it restores.
    const std::vector<uint8_t> plain = vorken::compress(std::span<const uint16_t>(image), g);
    std::vector<uint8_t> overwritten = cdf;
    std::fill(overwritten.end() - 40, overwritten.end(), 0xFF);
    for (const std::vector<uint8_t>* file : {&plain, const_cast<const std::vector<uint8_t>*>(&overwritten)}) {
        EXPECT_TRUE(refused([&] { vorken::decompress(*file, std::span<uint16_t>(back), 0, check); }));
        EXPECT_TRUE(refused([&] { vorken::decompressimage(*file, check); }));
        EXPECT_TRUE(refused([&] { vorken::decompresspgm(*file, check); }));
    }
    EXPECT_NO_THROW(vorken::decompress(plain, std::span<uint16_t>(back)));
    EXPECT_NO_THROW(vorken::decompress(cdf, std::span<uint16_t>(back), 0, check));
    EXPECT_NO_THROW(vorken::decompresspgm(cdf, check));

    // Named files keep the PGM's maxval.
    const fs::path dir = testutil::scratchdir("checklibrary");
    const std::vector<uint8_t> pgm = samplepgm(samples[1]);
    testutil::writefile(dir / "in.pgm", pgm);
    vorken::compressfile((dir / "in.pgm").string(), (dir / "c.cdf").string(), {}, check);
    EXPECT_EQ(vorken::info(testutil::readfile(dir / "c.cdf")).maxval, 4000);
    vorken::decompressfile((dir / "c.cdf").string(), (dir / "back.pgm").string());
    EXPECT_TRUE(testutil::readfile(dir / "back.pgm") == pgm);
    fs::remove(dir / "back.pgm");
    vorken::decompressfile((dir / "c.cdf").string(), (dir / "back.pgm").string(), check);
    EXPECT_TRUE(testutil::readfile(dir / "back.pgm") == pgm);
    vorken::compressfile((dir / "in.pgm").string(), (dir / "plain.cdf").string());
    EXPECT_TRUE(refused([&] { vorken::decompressfile((dir / "plain.cdf").string(), (dir / "p.pgm").string(), check); }));
    EXPECT_FALSE(fs::exists(dir / "p.pgm"));
    fs::remove_all(dir);
}

}  // namespace
