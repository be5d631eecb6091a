// -threads: compression on any number of threads writes the bytes one
// thread writes (itself frozen in test_frozen.cpp), decompression with a
// second thread restores the same image, and a run that fails fails as one
// thread does, with the same message and the same bytes written before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include "formats/streams.hpp"
#include "common/errors.hpp"
#include "pipeline/pipelines.hpp"
#include "pipeline/rowio.hpp"
#include "pipeline/threaded/threads.hpp"
#include "testutil.hpp"
#include "vorken/vorken.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> compressed(const std::vector<uint16_t>& samples, const vorken::Geometry& g,
                                const vorken::Params& p, int threads) {
    vorken::Options o;
    o.threads = threads;
    if (g.bpp <= 8) {
        const std::vector<uint8_t> bytes(samples.begin(), samples.end());
        return vorken::compress(std::span<const uint8_t>(bytes), g, p, 0, o);
    }
    return vorken::compress(std::span<const uint16_t>(samples), g, p, 0, o);
}

struct BandCase {
    const char* name;
    int width, height, bpp;
    vorken::Params params;
};

// The case's name, so that the test's name says nothing else.
void PrintTo(const BandCase& c, std::ostream* os) { *os << c.name; }

// Bands hold about 64K samples and at least a few per thread, so these
// sizes put band edges everywhere: single rows, one band, bands of one row
// (the widest images), a last band shorter than the others, and schedules
// whose update points fall on every pixel or step inside a band.
const BandCase bandcases[] = {
    {"one_row", 300, 1, 8, {}},
    {"two_rows", 7, 2, 8, {}},
    {"one_column", 1, 500, 8, {}},
    {"odd_height_16bit", 257, 333, 16, {}},
    {"widest", 30000, 5, 8, {}},
    {"widest_16bit", 30000, 4, 12, {}},
    {"every_pixel_updates", 211, 173, 8, testutil::params(8, 3, 26, 0, 0, 1)},
    {"every_pixel_updates_16bit", 97, 211, 16, testutil::params(8, 5, 31, 0, 0, 1)},
    {"steps_within_bands", 333, 200, 10, testutil::params(8, 1, 20, 2, 9, 4)},
    {"depth1", 640, 101, 1, {}},
};

class ThreadBands : public ::testing::TestWithParam<BandCase> {};

TEST_P(ThreadBands, EveryCountWritesTheSameBytesAndRestores) {
    const BandCase& c = GetParam();
    const vorken::Geometry g{c.width, c.height, c.bpp};
    const std::vector<uint16_t> samples = testutil::syntheticimage(c.width, c.height, c.bpp, 7);
    const std::vector<uint8_t> one = compressed(samples, g, c.params, 1);
    for (int threads : {2, 3, 8, 0})
        ASSERT_EQ(compressed(samples, g, c.params, threads), one) << threads << " threads";
    vorken::Options o;
    o.threads = 2;
    std::vector<uint16_t> back(samples.size());
    vorken::decompress(one, std::span<uint16_t>(back), 0, o);
    EXPECT_EQ(back, samples);
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadBands, ::testing::ValuesIn(bandcases),
                         [](const auto& p) { return std::string(p.param.name); });

// The corpus through the program: the default schedule on 2 and 8 threads,
// every pixel an update point on 3, and decompression on 2.
class ThreadCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(ThreadCorpus, EveryCountWritesTheSameFile) {
    const fs::path corpus = testutil::corpusdir();
    if (corpus.empty()) GTEST_SKIP() << testutil::nocorpus();
    const fs::path image = corpus / GetParam();
    if (!fs::exists(image)) GTEST_SKIP() << image << " is not in this corpus";
    const fs::path dir = testutil::scratchdir("threads-" + GetParam());
    auto compress = [&](const std::string& name, std::vector<std::string> extra) {
        std::vector<std::string> args = {"c", image.string(), (dir / name).string()};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto r = testutil::runvorken(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return testutil::readfile(dir / name);
    };
    const auto one = compress("one.cdf", {});
    EXPECT_TRUE(compress("two.cdf", {"-threads", "2"}) == one);
    EXPECT_TRUE(compress("eight.cdf", {"-threads", "8"}) == one);
    EXPECT_TRUE(compress("every1.cdf", {"-wm", "0", "0", "1"}) == compress("every3.cdf", {"-wm", "0", "0", "1", "-threads", "3"}));
    const auto r = testutil::runvorken({"d", (dir / "one.cdf").string(), (dir / "back.pgm").string(), "-threads", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(testutil::readfile(dir / "back.pgm") == testutil::readfile(image));
    fs::remove_all(dir);
}

std::vector<std::string> corpusimages() {
    std::vector<std::string> names;
    const fs::path corpus = testutil::corpusdir();
    if (!corpus.empty())
        for (const auto& e : fs::directory_iterator(corpus))
            if (e.path().extension() == ".pgm") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    if (names.empty()) names.push_back("none.pgm");  // one case, which skips and says why
    return names;
}

INSTANTIATE_TEST_SUITE_P(Corpus, ThreadCorpus, ::testing::ValuesIn(corpusimages()), [](const auto& p) {
    std::string n = p.param.substr(0, p.param.size() - 4);
    for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

// A compression that fails at a row, in process so that every byte written
// before the failure can be compared: the same message and the same bytes on
// 1 and on 4 threads, with rows read in order and read anywhere (where later
// bands may fail before earlier ones). The rows come from a caller's buffer
// until `failat`, where the input ends (every row from there on fails) or a
// sample lies above the depth (in that row and in one further on).
struct Cut {
    const char* name;
    int width, height, bpp;
    uint32_t failat;
    bool outofrange;
};

void PrintTo(const Cut& c, std::ostream* os) { *os << c.name; }

template <typename T>
class FailingSource final : public vorken::RowSource<T> {
public:
    FailingSource(const std::vector<T>& samples, const Cut& c, bool anywhere)
        : samples_(samples), c_(c), anywhere_(anywhere) {}
    const T* next(T* scratch, uint8_t*) override { return fill(row_++, scratch); }
    bool anyrow() const override { return anywhere_; }
    void rowsat(uint32_t first, uint32_t count, T* scratch, uint8_t*, const T** rows, uint32_t& done) override {
        for (done = 0; done < count; ++done) rows[done] = fill(first + done, scratch + done * c_.width);
    }

private:
    const T* fill(std::size_t row, T* scratch) const {
        const std::size_t w = static_cast<std::size_t>(c_.width);
        if (row >= c_.failat && !c_.outofrange) vorken::errorexit("error reading pixels from infile", 4);
        std::copy(samples_.begin() + row * w, samples_.begin() + (row + 1) * w, scratch);
        if (c_.outofrange && (row == c_.failat || row == c_.failat + 37)) scratch[w / 2] = static_cast<T>(1u << c_.bpp);
        return scratch;
    }

    const std::vector<T>& samples_;
    Cut c_;
    bool anywhere_;
    std::size_t row_ = 0;
};

struct Outcome {
    std::string message;
    std::vector<uint8_t> written;
};

// Compresses `source` with default parameters on `threads` threads: what it
// wrote, and the message it failed with, if any.
template <typename T>
Outcome compresssource(vorken::RowSource<T>& source, const vorken::Geometry& g, int threads) {
    Outcome o;
    vorken::MemoryOutStream out(o.written);
    try {
        if constexpr (sizeof(T) == 1) vorken::compress8bpp(g, vorken::Params{}, false, source, out, threads);
        else vorken::compressgeneric(g, vorken::Params{}, false, source, out, threads);
    } catch (const vorken::Error& e) {
        o.message = e.message();
    }
    return o;
}

template <typename T>
Outcome compressuntilfailure(const Cut& c, int threads, bool anywhere) {
    const std::vector<uint16_t> image = testutil::syntheticimage(c.width, c.height, c.bpp, 9);
    const std::vector<T> samples(image.begin(), image.end());
    FailingSource<T> source(samples, c, anywhere);
    return compresssource<T>(source, vorken::Geometry{c.width, c.height, c.bpp}, threads);
}

const Cut cuts[] = {
    {"input_cut_short_in_a_later_band", 700, 400, 8, 271, false},
    {"input_cut_short_at_a_band_start", 4032, 200, 8, 16, false},
    {"sample_out_of_range", 700, 400, 10, 250, true},
    {"sample_out_of_range_first_row", 300, 90, 12, 0, true},
};

class ThreadCompressionFailures : public ::testing::TestWithParam<Cut> {};

TEST_P(ThreadCompressionFailures, WriteWhatOneThreadWrites) {
    const Cut& c = GetParam();
    auto run = [&](int threads, bool anywhere) {
        return c.bpp <= 8 ? compressuntilfailure<uint8_t>(c, threads, anywhere)
                          : compressuntilfailure<uint16_t>(c, threads, anywhere);
    };
    const Outcome one = run(1, false);
    ASSERT_FALSE(one.message.empty()) << "the case must fail";
    for (bool anywhere : {false, true}) {
        const Outcome four = run(4, anywhere);
        EXPECT_EQ(four.message, one.message) << anywhere;
        EXPECT_EQ(four.written.size(), one.written.size()) << anywhere;
        EXPECT_TRUE(four.written == one.written) << anywhere;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadCompressionFailures, ::testing::ValuesIn(cuts),
                         [](const auto& p) { return std::string(p.param.name); });

// Takes the bytes up to `limit`, and fails the write that would pass it.
// Later writes are taken in full, as after a passing fault: a run that went
// on writing would leave a hole in its output.
class FaultyOutStream final : public vorken::OutStream {
public:
    explicit FaultyOutStream(std::size_t limit) : limit_(limit) {}
    std::size_t write(const void* src, std::size_t n) override {
        const auto* bytes = static_cast<const uint8_t*>(src);
        const std::size_t take = failed_ ? n : std::min(n, limit_ - written.size());
        failed_ = failed_ || take < n;
        written.insert(written.end(), bytes, bytes + take);
        return take;
    }
    bool flush() override { return true; }
    std::vector<uint8_t> written;

private:
    std::size_t limit_;
    bool failed_ = false;
};

// Compresses `image` into `out` on `threads` threads: the message the run
// failed with, or empty.
template <typename T>
std::string compressinto(const std::vector<uint16_t>& image, const vorken::Geometry& g, vorken::OutStream& out,
                         int threads) {
    const std::vector<T> samples(image.begin(), image.end());
    vorken::BufferRowSource<T, T> source(samples.data(), static_cast<std::size_t>(g.width),
                                         static_cast<std::size_t>(g.width));
    try {
        if constexpr (sizeof(T) == 1) vorken::compress8bpp(g, vorken::Params{}, false, source, out, threads);
        else vorken::compressgeneric(g, vorken::Params{}, false, source, out, threads);
    } catch (const vorken::Error& e) {
        return e.message();
    }
    return "";
}

// A write that fails: on every thread count the run fails with the write
// error, and writes nothing after it.
TEST(ThreadCompressionFailures, StopAtAFailedWrite) {
    for (int bpp : {8, 16}) {
        const int width = 700, height = 400;
        const std::vector<uint16_t> image = testutil::syntheticimage(width, height, bpp, 6);
        const vorken::Geometry g{width, height, bpp};
        auto run = [&](vorken::OutStream& out, int threads) {
            return bpp <= 8 ? compressinto<uint8_t>(image, g, out, threads)
                            : compressinto<uint16_t>(image, g, out, threads);
        };
        std::vector<uint8_t> whole;
        vorken::MemoryOutStream all(whole);
        ASSERT_EQ(run(all, 1), "");
        for (const std::size_t limit : {std::size_t{0}, std::size_t{1000}, whole.size() / 2, whole.size() - 1}) {
            for (int threads : {1, 4, 8}) {
                FaultyOutStream out(limit);
                EXPECT_EQ(run(out, threads), "error writting compressed pixels to outfile")
                    << bpp << " " << limit << " " << threads;
                ASSERT_LE(out.written.size(), limit);
                EXPECT_TRUE(std::equal(out.written.begin(), out.written.end(), whole.begin()))
                    << bpp << " " << limit << " " << threads;
            }
        }
    }
}

// A damaged stream decoded into a caller's buffer: with a second thread the
// same failure, and the same rows handed on before it. (One thread restores
// a row into the buffer as it decodes it, so the row that fails is left
// partly written there; the second thread never starts it.)
TEST(ThreadDecompressionFailures, HandOnWhatOneThreadHandsOn) {
    const int width = 700, height = 400;
    for (int bpp : {8, 16}) {
        const std::vector<uint16_t> image = testutil::syntheticimage(width, height, bpp, 4);
        vorken::Params p;
        p.maxclen = bpp + 1;  // many escapes: flipped bits soon give a symbol above the depth
        const std::vector<uint8_t> cdf = compressed(image, {width, height, bpp}, p, 1);
        int failures = 0;
        for (std::size_t k = 1; k < 60; ++k) {
            std::vector<uint8_t> damaged = cdf;
            if (k % 3 == 0) damaged.resize(16 + (cdf.size() - 16) * k / 60);  // cut short
            else damaged[16 + (cdf.size() - 16) * k / 60] ^= static_cast<uint8_t>(0x81u << (k % 2));
            auto run = [&](int threads) {
                vorken::Options o;
                o.threads = threads;
                std::vector<uint16_t> back(image.size(), 0xABCD);
                std::string message;
                try {
                    vorken::decompress(damaged, std::span<uint16_t>(back), 0, o);
                } catch (const vorken::Error& e) {
                    message = e.message();
                }
                return std::pair{message, back};
            };
            const auto one = run(1), two = run(2);
            EXPECT_EQ(two.first, one.first) << k;
            for (int y = 0; y < height; ++y) {
                const auto row = [&](const std::vector<uint16_t>& b) {
                    return std::vector<uint16_t>(b.begin() + y * width, b.begin() + (y + 1) * width);
                };
                if (row(two.second) == row(one.second)) continue;
                // The failing row: untouched with two threads, and nothing after it is.
                EXPECT_EQ(row(two.second), std::vector<uint16_t>(width, 0xABCD)) << k << " row " << y;
                EXPECT_TRUE(std::all_of(two.second.begin() + y * width, two.second.end(),
                                        [](uint16_t v) { return v == 0xABCD; }))
                    << k;
                EXPECT_FALSE(one.first.empty()) << k << ": a run that did not fail restores every row";
                break;
            }
            failures += !one.first.empty();
        }
        EXPECT_GT(failures, 20) << "most damaged streams must fail";
    }
}

TEST(ThreadsSwitch, TakesACountForBothDirections) {
    const fs::path dir = testutil::scratchdir("threads-switch");
    testutil::writefile(dir / "in.pgm", testutil::makepgm(64, 64, 255, testutil::syntheticimage(64, 64, 8, 1)));
    const std::string in = (dir / "in.pgm").string(), cdf = (dir / "out.cdf").string();
    EXPECT_EQ(testutil::runvorken({"c", in, cdf, "-threads", "0"}).status, 0);
    EXPECT_EQ(testutil::runvorken({"d", cdf, (dir / "back.pgm").string(), "-threads", "1000"}).status, 0);
    EXPECT_TRUE(testutil::readfile(dir / "back.pgm") == testutil::readfile(dir / "in.pgm"));
    for (auto [args, message] : {std::pair<std::vector<std::string>, std::string>{{"-threads"}, "-threads requires argument"},
                                 {{"-threads", "-2"}, "-threads requires argument"}}) {
        std::vector<std::string> a = {"c", in, cdf};
        a.insert(a.end(), args.begin(), args.end());
        const auto r = testutil::runvorken(a);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    }
    fs::remove_all(dir);
}

// A count beyond the cores the process may run on is cut to them, and 0
// means all of them: on a thread held to two processors, as taskset or a
// container would hold the program.
TEST(ThreadsSwitch, CountIsCappedAtTheCoresThatMayBeUsed) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one processor: nothing to cap to";
    EXPECT_EQ(vorken::runthreads(1000), std::min(CPU_COUNT(&all), vorken::MAXthreads));
    std::thread held([&] {
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int cpu = 0, taken = 0; taken < 2; ++cpu)
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &two);
                ++taken;
            }
        ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof two, &two), 0);
        EXPECT_EQ(vorken::runthreads(1000), 2);
        EXPECT_EQ(vorken::runthreads(0), 2);
        EXPECT_EQ(vorken::runthreads(2), 2);
        EXPECT_EQ(vorken::runthreads(1), 1);
    });
    held.join();
}

// PGM samples cut short inside a row, at a row's end, in the first row, or
// complete, from a stream that reads anywhere (memory: the rows of each band
// at once) and from one that reads in order: on 4 threads the same message
// and every byte one thread writes.
class InOrder final : public vorken::InStream {
public:
    explicit InOrder(vorken::InStream& in) : in_(in) {}
    std::size_t read(void* dst, std::size_t n) override { return in_.read(dst, n); }
    int getbyte() override { return in_.getbyte(); }

private:
    vorken::InStream& in_;
};

template <typename T>
Outcome compresssamples(const std::vector<uint8_t>& body, const vorken::Geometry& g, int threads, bool anywhere) {
    vorken::MemoryInStream memory(body);
    InOrder inorder(memory);
    vorken::PgmRowSource<T> source(anywhere ? static_cast<vorken::InStream&>(memory) : inorder, g);
    EXPECT_EQ(source.anyrow(), anywhere);
    return compresssource<T>(source, g, threads);
}

TEST(ThreadCompressionFailures, PgmSamplesCutShort) {
    struct Case {
        int width, height, bpp;
        bool wide;  // byte samples in 16-bit rows
    };
    for (const Case c : {Case{513, 300, 8, false}, Case{513, 300, 7, true}, Case{311, 260, 16, false}}) {
        const vorken::Geometry g{c.width, c.height, c.bpp};
        const std::vector<uint16_t> image = testutil::syntheticimage(c.width, c.height, c.bpp, 3);
        const std::size_t bytes = c.bpp > 8 ? 2 : 1, row = bytes * static_cast<std::size_t>(c.width);
        std::vector<uint8_t> body;
        for (uint16_t v : image) {
            if (bytes == 2) body.push_back(static_cast<uint8_t>(v >> 8));
            body.push_back(static_cast<uint8_t>(v));
        }
        for (std::size_t keep : {body.size(), 200 * row + row / 2, 131 * row, row / 3, body.size() - 1}) {
            const std::vector<uint8_t> cut(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(keep));
            auto run = [&](int threads, bool anywhere) {
                return c.bpp > 8 || c.wide ? compresssamples<uint16_t>(cut, g, threads, anywhere)
                                           : compresssamples<uint8_t>(cut, g, threads, anywhere);
            };
            const Outcome one = run(1, false);
            EXPECT_EQ(one.message, keep == body.size() ? "" : "error reading pixels from infile") << keep;
            for (bool anywhere : {false, true}) {
                const Outcome four = run(4, anywhere);
                EXPECT_EQ(four.message, one.message) << c.bpp << " " << keep << " " << anywhere;
                EXPECT_TRUE(four.written == one.written) << c.bpp << " " << keep << " " << anywhere;
            }
        }
    }
}

// The program reads a file anywhere, as standard input too, and a pipe in
// order: on 4 threads the file whole, cut short, or with bytes after its
// samples gives the status, the message, the output and the byte count of
// -v (the samples read, not the bytes after them) that one thread gives.
TEST(ThreadsSwitch, ReadsAFileAnywhereAsOneThreadReadsIt) {
    const fs::path dir = testutil::scratchdir("threads-read");
    const std::vector<uint8_t> pgm = testutil::makepgm(900, 700, 65535, testutil::syntheticimage(900, 700, 16, 3));
    for (std::size_t keep : {pgm.size(), pgm.size() / 3, pgm.size() + 5}) {
        std::vector<uint8_t> bytes(pgm.begin(), pgm.begin() + static_cast<std::ptrdiff_t>(std::min(keep, pgm.size())));
        bytes.resize(keep, 0x5A);
        const fs::path file = dir / "in.pgm";
        testutil::writefile(file, bytes);
        using K = testutil::Stdin::Kind;
        auto run = [&](const std::string& threads, int how) {
            const std::vector<std::string> a = {"c", how == 0 ? file.string() : "-", "-", "-threads", threads, "-v"};
            auto r = how == 0   ? testutil::runvorken(a)
                     : how == 1 ? testutil::runvorken(a, {K::file, file.string()})
                                : testutil::runvorken(a, {K::pipe, std::string(bytes.begin(), bytes.end())});
            // The summary without its speed, and named as the program was.
            r.err = r.err.substr(0, r.err.rfind(','));
            const std::size_t name = r.err.find(file.string());
            if (name != std::string::npos) r.err.replace(name, file.string().size(), "(stdin)");
            return r;
        };
        const auto one = run("1", 0);
        EXPECT_EQ(one.status, keep >= pgm.size() ? 0 : 4) << keep << one.err;
        if (one.status == 0) {
            EXPECT_NE(one.err.find(" " + std::to_string(pgm.size()) + " bytes"), std::string::npos) << one.err;
        }
        for (int how : {0, 1, 2}) {
            const auto four = run("4", how);
            EXPECT_EQ(four.status, one.status) << keep << " " << how;
            EXPECT_EQ(four.err, one.err) << keep << " " << how;
            EXPECT_TRUE(four.out == one.out) << keep << " " << how;
        }
    }
    fs::remove_all(dir);
}

}  // namespace
