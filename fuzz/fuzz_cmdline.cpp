// Arbitrary bytes as a command line, one argument per NUL-separated piece.
#include <cstdio>
#include <cstdlib>

#include "harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string problem = vorkenfuzz::checkcmdline({data, size});
    if (!problem.empty()) {
        std::fprintf(stderr, "\n%s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
