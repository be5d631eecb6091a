// The band index: its layout, the files written with it, and decoding on
// threads from it, which must give what one thread gives whatever the index
// holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "coder/model.hpp"
#include "common/crc32c.hpp"
#include "common/errors.hpp"
#include "formats/bandindex.hpp"
#include "formats/streams.hpp"
#include "library/run.hpp"
#include "testutil.hpp"
#include "vorken/vorken.hpp"

namespace fs = std::filesystem;
using namespace vorken;

namespace {

struct Outcome {
    std::vector<uint8_t> bytes;
    std::string error;  // "" on success
    IndexUse index;
};

Outcome compress(const std::vector<uint8_t>& pgm, const Params& p, bool index, int threads = 1, bool check = false,
                 bool autoparams = false) {
    RunSettings s;
    s.autoparams = autoparams;
    s.f_compress = 1;
    s.params = p;
    s.index = index;
    s.threads = threads;
    s.check = check;
    Outcome o;
    MemoryInStream in(pgm);
    MemoryOutStream out(o.bytes);
    try {
        runstreams(s, in, out);
    } catch (const VorkenError& e) {
        o.error = e.message();
    }
    return o;
}

Outcome decompress(const std::vector<uint8_t>& cdf, int threads, bool testonly = false) {
    RunSettings s;
    s.threads = threads;
    s.testonly = testonly;
    Outcome o;
    MemoryInStream in(cdf);
    MemoryOutStream out(o.bytes);
    try {
        StreamRun run(s, in);
        run.choose();
        run.check();
        run.writeheader(out);
        run.pipeline(out);
        o.index = run.indexuse();
    } catch (const VorkenError& e) {
        o.error = e.message();
    }
    return o;
}

// Where the index begins in an indexed file: its length is in its footer.
std::size_t indexstart(const std::vector<uint8_t>& file) {
    const uint8_t* foot = file.data() + file.size() - INDEXFOOT;
    const uint32_t L = uint32_t{foot[0]} << 24 | uint32_t{foot[1]} << 16 | uint32_t{foot[2]} << 8 | foot[3];
    return file.size() - L;
}

// The index's CRC made right again after a change to its bytes.
void resealindex(std::vector<uint8_t>& file) {
    const std::size_t at = indexstart(file);
    const std::size_t L = file.size() - at;
    const uint32_t crc = crc32c(0, file.data() + at, L - 8);
    uint8_t* p = file.data() + file.size() - 8;
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
}

// A CDF header's fields: depth and model structure.
int headerbpp(const std::vector<uint8_t>& cdf) { return cdf[8]; }
int headerevol(const std::vector<uint8_t>& cdf) { return cdf[10]; }

TEST(BandIndex, LayoutRoundTripsAndIsRefusedWhenInconsistent) {
    const int bpp = 10;
    const uint32_t buckets = modelbuckets(bpp, 3);
    BandIndex index;
    index.rows = 5;
    for (uint32_t j = 0; j < 3; ++j) {
        IndexEntry e;
        e.bit = 0x123456789ull * (j + 1);
        e.context = 1000 + j;
        e.wmi = 4;
        e.randpos = 200 + j;
        e.wmileft = 77;
        e.waitleft = 3;
        for (uint32_t b = 0; b < buckets; ++b) {
            e.k[b] = b % static_cast<uint32_t>(bpp);
            for (int c = 0; c < bpp; ++c) e.counters[b][c] = 0x01020304u * (b + 1) + static_cast<uint32_t>(c);
        }
        index.entries.push_back(e);
    }
    const std::vector<uint8_t> bytes = encodeindex(index, bpp, buckets);
    ASSERT_EQ(bytes.size(), INDEXHEAD + 3 * indexentrysize(bpp, buckets) + INDEXFOOT);
    const auto E = static_cast<uint32_t>(indexentrysize(bpp, buckets));
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 12),
              (std::vector<uint8_t>{'C', 'D', 'F', 'i', 1, 0, 0, 3, 0, 5, static_cast<uint8_t>(E >> 8),
                                    static_cast<uint8_t>(E)}));
    EXPECT_EQ(indexlength(bytes), bytes.size());
    const std::optional<BandIndex> back = parseindex(bytes, 16, bpp, buckets);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->rows, 5u);
    EXPECT_TRUE(back->entries == index.entries);

    // Each of these makes it no index for this image.
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> change;
        bool reseal;  // the CRC made right again
        int height = 16;
    };
    const Case cases[] = {
        {"magic at the start", [](auto& b) { b[0] = 'X'; }, true},
        {"magic at the end", [](auto& b) { b.back() = 'X'; }, true},
        {"version", [](auto& b) { b[4] = 2; }, true},
        {"reserved byte", [](auto& b) { b[5] = 1; }, true},
        {"no entries", [](auto& b) { b[7] = 0; }, true},
        {"rows per band 0", [](auto& b) { b[9] = 0; }, true},
        {"entry size", [](auto& b) { b[11] += 1; }, true},
        {"length", [](auto& b) { b[b.size() - 9] += 1; }, true},
        {"a row past the image", [](auto&) {}, true, 15},
        {"a bit of an entry", [](auto& b) { b[20] ^= 4; }, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> b = bytes;
        c.change(b);
        if (c.reseal) {
            const uint32_t crc = crc32c(0, b.data(), b.size() - 8);
            for (int i = 0; i < 4; ++i) b[b.size() - 8 + static_cast<std::size_t>(i)] = static_cast<uint8_t>(crc >> (24 - 8 * i));
        }
        EXPECT_FALSE(parseindex(b, c.height, bpp, buckets).has_value()) << c.name;
    }
    EXPECT_TRUE(parseindex(bytes, 16, bpp, buckets).has_value());
}

// An indexed file is the plain file and an index after it (after the check
// trailer too), the same on every thread count, and decodes to the image on
// every thread count: images of every band-edge height, both row types, the
// extreme schedules.
TEST(BandIndex, IndexedFilesDecodeAlikeOnEveryThreadCount) {
    struct Image {
        int width, height, bpp;
        Params params;
    };
    std::vector<Image> images;
    for (int height = 2; height <= 40; ++height) images.push_back({5 + height % 7, height, 8, testutil::params(8, 3, 26)});
    images.push_back({64, 97, 12, testutil::params(8, 3, 26)});
    images.push_back({33, 80, 16, testutil::params(4, 1, 31)});
    images.push_back({50, 60, 8, testutil::params(8, 3, 26, 0, 0, 1)});    // an update at every pixel
    images.push_back({50, 60, 8, testutil::params(2, 5, 20, 15, 15, 1)});  // an update every 32768th
    images.push_back({70, 45, 3, testutil::params(6, 1, 9, 0, 15, 1)});
    images.push_back({40, 30, 1, testutil::params(8, 3, 26)});
    uint32_t seed = 1;
    for (const Image& im : images) {
        SCOPED_TRACE(std::to_string(im.width) + "x" + std::to_string(im.height) + " bpp " + std::to_string(im.bpp));
        const auto samples = testutil::syntheticimage(im.width, im.height, im.bpp, seed++);
        const auto pgm = testutil::makepgm(im.width, im.height, (1 << im.bpp) - 1, samples);
        for (bool check : {false, true}) {
            const Outcome plain = compress(pgm, im.params, false, 1, check);
            const Outcome indexed = compress(pgm, im.params, true, 1, check);
            ASSERT_EQ(plain.error, "");
            ASSERT_EQ(indexed.error, "");
            ASSERT_GT(indexed.bytes.size(), plain.bytes.size());
            EXPECT_TRUE(std::equal(plain.bytes.begin(), plain.bytes.end(), indexed.bytes.begin()));
            EXPECT_EQ(compress(pgm, im.params, true, 3, check).bytes, indexed.bytes);
            for (int threads : {1, 2, 3, 8}) {
                const Outcome back = decompress(indexed.bytes, threads);
                ASSERT_EQ(back.error, "") << threads;
                ASSERT_EQ(back.bytes, pgm) << threads;
                if (threads > 1 && im.bpp > 1) {
                    EXPECT_TRUE(back.index.valid) << threads;
                    EXPECT_EQ(back.index.setaside, 0u) << threads;
                }
            }
            EXPECT_EQ(decompress(indexed.bytes, 4, true).error, "");
        }
    }
}

// Every field of an entry changed alone, with the index's CRC made right
// (a forgery) or not (damage), still decodes to the image: the entry is set
// aside and its band decoded from the band before.
TEST(BandIndex, EveryChangedFieldOfAnEntryIsSetAside) {
    for (int bpp : {8, 16}) {
        const int width = 40, height = 120;
        const auto samples = testutil::syntheticimage(width, height, bpp, 7);
        const auto pgm = testutil::makepgm(width, height, (1 << bpp) - 1, samples);
        const Outcome indexed = compress(pgm, testutil::params(8, 3, 26, 0, 6, 64), true);
        ASSERT_EQ(indexed.error, "");
        const std::vector<uint8_t>& file = indexed.bytes;
        const uint32_t buckets = modelbuckets(headerbpp(file), headerevol(file));
        const std::size_t E = indexentrysize(bpp, buckets);
        const std::size_t first = indexstart(file) + INDEXHEAD;
        // The fields of the second entry, by offset and width in bytes.
        std::vector<std::pair<std::size_t, std::size_t>> fields = {{0, 8}, {8, 2}, {10, 1}, {11, 1}, {12, 4}, {16, 4}};
        for (uint32_t b = 0; b < buckets; ++b) {
            const std::size_t at = INDEXENTRYHEAD + b * (1 + 4 * static_cast<std::size_t>(bpp));
            fields.push_back({at, 1});
            for (int c = 0; c < bpp; c += 5) fields.push_back({at + 1 + 4 * static_cast<std::size_t>(c), 4});
        }
        for (const auto& [offset, size] : fields)
            for (bool reseal : {true, false}) {
                SCOPED_TRACE("bpp " + std::to_string(bpp) + " field at " + std::to_string(offset) +
                             (reseal ? ", forged" : ", damaged"));
                std::vector<uint8_t> changed = file;
                changed[first + E + offset + size - 1] ^= 1;  // the field's lowest bit
                if (reseal) resealindex(changed);
                for (int threads : {2, 5}) {
                    const Outcome back = decompress(changed, threads);
                    ASSERT_EQ(back.error, "");
                    ASSERT_EQ(back.bytes, pgm);
                    EXPECT_EQ(back.index.valid, reseal);
                    if (reseal) {
                        EXPECT_EQ(back.index.setaside, 1u);
                    }
                }
            }
    }
}

// An index whose CRC is right but whose one band is nearly the whole image
// would have the threads hold several copies of the image: it is not used,
// and the image decodes on one thread. An index of two halves still is.
TEST(BandIndex, BandsTooLongToHoldAreNotUsed) {
    // 9 MB of 16-bit samples: the 16 MB the bands may take hold one band of
    // nearly all of it, not two, and three of half of it.
    const int width = 3000, height = 1500;
    const auto samples = testutil::syntheticimage(width, height, 16, 11);
    const auto pgm = testutil::makepgm(width, height, 65535, samples);
    const Outcome indexed = compress(pgm, Params{}, true);
    ASSERT_EQ(indexed.error, "");
    const std::size_t at = indexstart(indexed.bytes);
    const std::vector<uint8_t> plain(indexed.bytes.begin(), indexed.bytes.begin() + static_cast<std::ptrdiff_t>(at));
    const uint32_t buckets = modelbuckets(headerbpp(plain), headerevol(plain));
    const std::optional<BandIndex> honest = parseindex(
        std::span<const uint8_t>(indexed.bytes).subspan(at), height, 16, buckets);
    ASSERT_TRUE(honest);
    for (const auto& [rows, used] : {std::pair{height - 1, false}, std::pair{height / 2, true}}) {
        SCOPED_TRACE(rows);
        BandIndex forged;
        forged.rows = static_cast<uint32_t>(rows);
        for (int r = rows; r < height; r += rows) forged.entries.push_back(honest->entries[0]);
        std::vector<uint8_t> file = plain;
        const std::vector<uint8_t> index = encodeindex(forged, 16, buckets);
        file.insert(file.end(), index.begin(), index.end());
        const Outcome back = decompress(file, 8);
        ASSERT_EQ(back.error, "");
        EXPECT_EQ(back.bytes, pgm);
        EXPECT_EQ(back.index.toolong, !used);
        EXPECT_EQ(back.index.valid, used);
    }
}

// A damaged stream in an indexed file fails, or restores, on threads exactly
// as it does on one thread: the same message and the same rows before it.
TEST(BandIndex, DamagedStreamsFailAsOnOneThread) {
    const int width = 64, height = 90;
    const auto samples = testutil::syntheticimage(width, height, 10, 3);
    const auto pgm = testutil::makepgm(width, height, 1023, samples);
    const Outcome indexed = compress(pgm, testutil::params(8, 3, 26), true);
    ASSERT_EQ(indexed.error, "");
    const std::size_t streamend = indexstart(indexed.bytes);
    std::vector<std::vector<uint8_t>> damaged;
    for (std::size_t at : {std::size_t{20}, streamend / 3, streamend / 2, streamend - 40, streamend - 2})
        for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
            std::vector<uint8_t> d = indexed.bytes;
            d[at] ^= flip;
            damaged.push_back(d);
        }
    // Cut within the stream: the index and the bytes after the cut remain.
    for (std::size_t cut : {streamend / 4, streamend / 2}) {
        std::vector<uint8_t> d = indexed.bytes;
        d.erase(d.begin() + static_cast<std::ptrdiff_t>(cut), d.begin() + static_cast<std::ptrdiff_t>(streamend) - 1);
        damaged.push_back(d);
    }
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        const Outcome one = decompress(damaged[i], 1);
        for (int threads : {2, 4}) {
            const Outcome many = decompress(damaged[i], threads);
            EXPECT_EQ(many.error, one.error) << i << " " << threads;
            EXPECT_EQ(many.bytes, one.bytes) << i << " " << threads;
        }
    }
}

// -auto chooses the same parameters with the index as without it, and the
// index describes the stream coded with them.
TEST(BandIndex, AutoChoosesAsWithoutTheIndex) {
    for (int bpp : {8, 12}) {
        SCOPED_TRACE(bpp);
        const auto samples = testutil::syntheticimage(90, 130, bpp, 5);
        const auto pgm = testutil::makepgm(90, 130, (1 << bpp) - 1, samples);
        const Outcome plain = compress(pgm, Params{}, false, 1, true, true);
        const Outcome indexed = compress(pgm, Params{}, true, 3, true, true);
        ASSERT_EQ(indexed.error, "");
        ASSERT_GT(indexed.bytes.size(), plain.bytes.size());
        EXPECT_TRUE(std::equal(plain.bytes.begin(), plain.bytes.end(), indexed.bytes.begin()));
        const Outcome back = decompress(indexed.bytes, 4);
        ASSERT_EQ(back.error, "");
        EXPECT_EQ(back.bytes, pgm);
        EXPECT_TRUE(back.index.valid);
        EXPECT_EQ(back.index.setaside, 0u);
    }
}

// The corpus, indexed, decodes on threads to the image; the index stays
// within 0.5 % of the large images' files.
TEST(BandIndex, CorpusDecodesOnThreads) {
    const fs::path corpus = testutil::corpusdir();
    if (corpus.empty()) GTEST_SKIP() << testutil::nocorpus();
    for (const char* name : {"bus_12mp.pgm", "mosaic16_raw_xray.pgm", "cr_leg_rg3_10bit.pgm", "lucasta_page.pgm",
                             "m13_ccd_16bit.pgm", "kodim01.pgm", "ct_head_693_14bit.pgm"}) {
        const fs::path path = corpus / name;
        if (!fs::exists(path)) continue;
        SCOPED_TRACE(name);
        const std::vector<uint8_t> pgm = testutil::readfile(path);
        const Outcome plain = compress(pgm, Params{}, false, 4);
        const Outcome indexed = compress(pgm, Params{}, true, 4);
        ASSERT_EQ(indexed.error, "");
        if (plain.bytes.size() > (std::size_t{1} << 20)) {
            EXPECT_LE(indexed.bytes.size() - plain.bytes.size(), plain.bytes.size() / 200);
        }
        const Outcome back = decompress(indexed.bytes, 8);
        ASSERT_EQ(back.error, "");
        // The samples come back; the header may be written another way.
        const std::size_t n = std::min(back.bytes.size(), pgm.size()) - 64;
        EXPECT_TRUE(std::equal(back.bytes.end() - static_cast<std::ptrdiff_t>(n), back.bytes.end(),
                               pgm.end() - static_cast<std::ptrdiff_t>(n)));
        EXPECT_TRUE(back.index.valid);
        EXPECT_EQ(back.index.setaside, 0u);
    }
}

}  // namespace

// The index is set apart before the trailer is looked for, from a file and
// from a pipe (which holds back its last bytes until it ends): the trailer
// before it still gives the maxval and the check, `t` and -check accept a
// valid index, and refuse one that has the form of an index but is not
// valid, which a plain decompression ignores.
TEST(BandIndex, FilesAndPipesSetTheIndexApartBeforeTheTrailer) {
    const fs::path dir = testutil::scratchdir("indexpipes");
    std::vector<uint16_t> capped = testutil::syntheticimage(61, 90, 8, 7);
    for (uint16_t& v : capped) v = std::min<uint16_t>(v, 200);
    const std::vector<uint8_t> pgm = testutil::makepgm(61, 90, 200, capped);
    testutil::writefile(dir / "in.pgm", pgm);
    for (bool check : {false, true}) {
        SCOPED_TRACE(check ? "with a trailer" : "without a trailer");
        std::vector<std::string> args = {"c", (dir / "in.pgm").string(), (dir / "c.cdf").string(), "-index"};
        if (check) args.push_back("-check");
        ASSERT_EQ(testutil::runvorken(args).status, 0);
        const std::vector<uint8_t> cdf = testutil::readfile(dir / "c.cdf");
        ASSERT_GT(cdf.size() - indexstart(cdf), INDEXHEAD + INDEXFOOT);
        std::vector<uint8_t> damaged = cdf;
        damaged[indexstart(cdf) + INDEXHEAD + 3] ^= 0x10;  // an entry's bit position: the CRC no longer matches
        for (const auto& [bytes, valid] : {std::pair{cdf, true}, std::pair{damaged, false}}) {
            const std::string file = (dir / "x.cdf").string();
            testutil::writefile(file, bytes);
            const testutil::Stdin pipe{testutil::Stdin::Kind::pipe, std::string(bytes.begin(), bytes.end())};
            for (const char* threads : {"1", "4"}) {
                const fs::path out = dir / "out.pgm";
                EXPECT_EQ(testutil::runvorken({"d", file, out.string(), "-threads", threads}).status, 0);
                // Without the trailer, the maxval is 255 and the samples the same.
                if (check) {
                    EXPECT_EQ(testutil::readfile(out), pgm);
                }
                EXPECT_EQ(testutil::runvorken({"d", "-", out.string(), "-threads", threads}, pipe).status, 0);
                if (check) {
                    EXPECT_EQ(testutil::readfile(out), pgm);
                }
                const testutil::RunResult piped = testutil::runvorken({"d", "-", "-", "-threads", threads}, pipe);
                EXPECT_EQ(piped.status, 0);
                if (check) {
                    EXPECT_EQ(piped.out, std::string(pgm.begin(), pgm.end()));
                }
            }
            const int strict = valid ? 0 : 4;
            EXPECT_EQ(testutil::runvorken({"t", file}).status, strict) << valid;
            EXPECT_EQ(testutil::runvorken({"t", "-"}, pipe).status, strict) << valid;
            const int required = valid && check ? 0 : 4;
            EXPECT_EQ(testutil::runvorken({"d", file, (dir / "out.pgm").string(), "-check"}).status, required);
            EXPECT_EQ(testutil::runvorken({"d", "-", "-", "-check"}, pipe).status, required);
            EXPECT_EQ(testutil::runvorken({"t", "-", "-check"}, pipe).status, required);
        }
        // A byte after the index: it no longer ends the file, and what
        // follows the stream is no trailer.
        std::vector<uint8_t> appended = cdf;
        appended.push_back(0);
        testutil::writefile(dir / "x.cdf", appended);
        EXPECT_EQ(testutil::runvorken({"t", (dir / "x.cdf").string()}).status, 4);
        EXPECT_EQ(testutil::runvorken({"d", (dir / "x.cdf").string(), (dir / "out.pgm").string()}).status, 0);
    }
    // The library's info() sees the trailer before the index.
    const std::vector<uint8_t> cdf = testutil::readfile(dir / "c.cdf");
    const Info info = vorken::info(cdf);
    EXPECT_TRUE(info.checked);
    EXPECT_EQ(info.maxval, 200);
    fs::remove_all(dir);
}

namespace {

// A buffer of compressbound() bytes holds an indexed file: noise at the
// shortest length limit, whose stream fills nearly all of the bound.
TEST(BandIndex, CompressBoundHoldsTheIndex) {
    std::mt19937 rng(13);
    for (int bpp : {2, 8, 16}) {
        const Geometry g{37, 301, bpp};
        std::vector<uint16_t> samples(static_cast<std::size_t>(g.width) * static_cast<std::size_t>(g.height));
        for (uint16_t& v : samples) v = static_cast<uint16_t>(rng() & ((1u << bpp) - 1));
        Params p;
        p.maxclen = bpp + 1;
        p.evol = 1;
        const Options o{.check = true, .index = true};
        const std::vector<uint8_t> file = compress(std::span<const uint16_t>(samples), g, p, 0, o);
        std::vector<uint8_t> into(compressbound(g, p, o));
        ASSERT_GE(into.size(), file.size());
        into.resize(compressinto(into, std::span<const uint16_t>(samples), g, p, 0, o));
        EXPECT_EQ(into, file);
    }
}

}  // namespace
