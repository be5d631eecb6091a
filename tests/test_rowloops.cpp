// The two copies of the row loops (baseline and x86-64-v3) write and read
// the same bits: every shipped sample and corpus image compressed by each
// with a spread of parameters on both row paths, and each stream decoded by
// each. The fuzz inputs are compared the same way, input by input, by their
// checks (fuzz/harness.cpp), which the replay test runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/dispatch.hpp"
#include "formats/streams.hpp"
#include "library/run.hpp"
#include "pipeline/threaded/threads.hpp"
#include "testutil.hpp"
#include "vorken/vorken.hpp"

namespace fs = std::filesystem;
using vorken::RowLoops;

namespace {

struct Result {
    std::string error;  // empty on success
    std::vector<uint8_t> output;
};

Result runwith(RowLoops copy, vorken::RunSettings s, const std::vector<uint8_t>& input) {
    const vorken::RowLoopsOverride use(copy);
    EXPECT_TRUE(use.active());
    Result r;
    vorken::MemoryInStream in(input);
    vorken::MemoryOutStream out(r.output);
    try {
        vorken::runstreams(s, in, out);
    } catch (const vorken::Error& e) {
        r.error = e.message();
    }
    return r;
}

// The codec parameters each image is compressed with.
struct Variant {
    const char* name;
    vorken::RunSettings settings;
};

std::vector<Variant> variants() {
    vorken::RunSettings plain;
    plain.f_compress = 1;
    vorken::RunSettings generic = plain;
    generic.generic8bpp = 1;
    vorken::RunSettings mixed = plain;
    mixed.params = vorken::Params{3, 5, 500, 20, 1, 8, 1024};
    vorken::RunSettings extreme = plain;
    extreme.params = vorken::Params{7, 1, 0, 31, 15, 15, 1};
    return {{"defaults", plain}, {"16-bit rows", generic}, {"mixed", mixed}, {"extreme", extreme}};
}

class RowLoopCopies : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vorken::rowloopsavailable(RowLoops::v3)) GTEST_SKIP() << "this processor runs the baseline copy alone";
    }

    // Compresses `pgm` with every variant in both copies and decodes each
    // stream in both; all four must agree and restore the file.
    void expectsame(const fs::path& path, bool allvariants) {
        const std::vector<uint8_t> pgm = testutil::readfile(path);
        for (const Variant& v : variants()) {
            if (!allvariants && std::string(v.name) != "defaults") continue;
            SCOPED_TRACE(path.filename().string() + ", " + v.name);
            const Result base = runwith(RowLoops::baseline, v.settings, pgm);
            const Result v3 = runwith(RowLoops::v3, v.settings, pgm);
            ASSERT_EQ(base.error, "");
            ASSERT_EQ(v3.error, "");
            EXPECT_TRUE(base.output == v3.output) << "the copies compress to other bytes";
            vorken::RunSettings d;
            d.generic8bpp = v.settings.generic8bpp;
            const Result back = runwith(RowLoops::baseline, d, base.output);
            const Result back3 = runwith(RowLoops::v3, d, base.output);
            ASSERT_EQ(back.error, "");
            ASSERT_EQ(back3.error, "");
            EXPECT_TRUE(back.output == back3.output) << "the copies decompress to other bytes";
            // The samples come back; the header may be written another way.
            const std::size_t n = std::min(back.output.size(), pgm.size()) - 64;
            EXPECT_TRUE(std::equal(back.output.end() - static_cast<std::ptrdiff_t>(n), back.output.end(),
                                   pgm.end() - static_cast<std::ptrdiff_t>(n)))
                << "the samples do not come back";
        }
    }
};

#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
constexpr bool slowbuild = true;  // the sanitizer and debug builds: a few images, the defaults
#else
constexpr bool slowbuild = false;
#endif

TEST_F(RowLoopCopies, GiveTheSameBytesOnTheSamples) {
    for (const fs::directory_entry& f : fs::directory_iterator(testutil::sourcedir() / "samples"))
        if (f.path().extension() == ".pgm") expectsame(f.path(), true);
}

TEST_F(RowLoopCopies, GiveTheSameBytesOnTheCorpus) {
    const fs::path corpus = testutil::corpusdir();
    if (corpus.empty()) GTEST_SKIP() << "no corpus beside the project (../shared/corpus)";
    std::vector<fs::path> images;
    for (const fs::directory_entry& f : fs::directory_iterator(corpus))
        if (f.path().extension() == ".pgm" && (!slowbuild || f.file_size() <= (1u << 20))) images.push_back(f.path());
    std::sort(images.begin(), images.end());
    ASSERT_FALSE(images.empty());
    for (const fs::path& p : images) expectsame(p, !slowbuild);
}

// An override holds for its thread and the workers a run starts there, not
// for other threads, and gives way to the one before it when it ends.
TEST_F(RowLoopCopies, OverrideReachesTheWorkersOfItsThreadAlone) {
    const RowLoops chosen = vorken::rowloopsinuse();
    for (RowLoops copy : {RowLoops::baseline, RowLoops::v3}) {
        const vorken::RowLoopsOverride outer(copy);
        RowLoops worker = chosen, other = copy;
        {
            vorken::Worker w([&] { worker = vorken::rowloopsinuse(); });
        }
        std::thread([&] { other = vorken::rowloopsinuse(); }).join();
        EXPECT_EQ(worker, copy);
        EXPECT_EQ(other, chosen);
        const RowLoops flipped = copy == RowLoops::v3 ? RowLoops::baseline : RowLoops::v3;
        {
            const vorken::RowLoopsOverride inner(flipped);
            EXPECT_EQ(vorken::rowloopsinuse(), flipped);
        }
        EXPECT_EQ(vorken::rowloopsinuse(), copy);
    }
    EXPECT_EQ(vorken::rowloopsinuse(), chosen);
}

}  // namespace
