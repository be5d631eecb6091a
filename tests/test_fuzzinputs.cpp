// The saved fuzz inputs (the seeds, the committed corpora and the inputs of
// past findings in fuzz/regressions/) replayed through the checks of the fuzz
// targets. Under the sanitizer build this also repeats the memory checks the
// fuzzer made, and in every build it runs both copies of the row loops.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness.hpp"
#include "testutil.hpp"

namespace fs = std::filesystem;

namespace {

struct Target {
    const char* name;
    std::string (*check)(std::span<const uint8_t>);
};

void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

class FuzzInputs : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzInputs, PassTheirCheck) {
    const Target& t = GetParam();
    const fs::path fuzz = testutil::sourcedir() / "fuzz";
    ASSERT_FALSE(fs::is_empty(fuzz / "seeds" / t.name)) << "no seeds for " << t.name;
    for (const char* kind : {"seeds", "corpus", "regressions"}) {
        const fs::path dir = fuzz / kind / t.name;
        if (!fs::exists(dir)) continue;
        for (const fs::directory_entry& f : fs::directory_iterator(dir)) {
            if (!f.is_regular_file()) continue;
            const std::vector<uint8_t> bytes = testutil::readfile(f.path());
            EXPECT_EQ(t.check(bytes), "") << f.path();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzInputs,
                         ::testing::Values(Target{"decompress", vorkenfuzz::checkdecompress},
                                           Target{"pgm", vorkenfuzz::checkpgm},
                                           Target{"cmdline", vorkenfuzz::checkcmdline},
                                           Target{"files", vorkenfuzz::checkfiles},
                                           Target{"library", vorkenfuzz::checklibrary},
                                           Target{"images", vorkenfuzz::checkimages}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
