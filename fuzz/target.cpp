// One libFuzzer target: the check that FUZZ_CHECK names (harness.hpp), on
// every input; a check that fails aborts with its description.
#include <cstdio>
#include <cstdlib>

#include "harness.hpp"
#include "pipeline/dispatch.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const bool v3 = vorken::rowloopsinuse() == vorken::RowLoops::v3;
    std::fprintf(stderr, "row loops: %s copy, each run compared with the %s copy\n", v3 ? "x86-64-v3" : "baseline",
                 v3 ? "baseline" : "x86-64-v3 copy where the processor has it, else no other");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string problem = vorkenfuzz::FUZZ_CHECK({data, size});
    if (!problem.empty()) {
        std::fprintf(stderr, "\n%s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
