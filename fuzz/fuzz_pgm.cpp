// Arbitrary bytes as a PGM image: header, compression and the round trip.
#include <cstdio>
#include <cstdlib>

#include "harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string problem = vorkenfuzz::checkpgm({data, size});
    if (!problem.empty()) {
        std::fprintf(stderr, "\n%s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
