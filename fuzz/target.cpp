// One libFuzzer target: the check that FUZZ_CHECK names (harness.hpp), on
// every input; a check that fails aborts with its description.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "harness.hpp"
#include "common/dispatch.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const bool v3 = vorken::rowloopsinuse() == vorken::RowLoops::v3;
    std::fprintf(stderr, "row loops: %s copy, each run compared with the %s copy\n", v3 ? "x86-64-v3" : "baseline",
                 v3 ? "baseline" : "x86-64-v3 copy where the processor has it, else no other");
    return 0;
}

// libFuzzer's timer signal (SIGALRM, every half timeout) is caught without
// SA_RESTART, so a system call it lands in fails with EINTR: once in some
// two million runs a copy in the files target's set-up did. Neither the set-up
// nor the program expects that from local files and full pipes; the calls
// are restarted instead. The handler is in place by the first input.
static void restartinterruptedcalls() {
    struct sigaction action {};
    if (sigaction(SIGALRM, nullptr, &action) != 0 || action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN)
        return;
    action.sa_flags |= SA_RESTART;
    sigaction(SIGALRM, &action, nullptr);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool restarting = (restartinterruptedcalls(), true);
    (void)restarting;
    const std::string problem = vorkenfuzz::FUZZ_CHECK({data, size});
    if (!problem.empty()) {
        std::fprintf(stderr, "\n%s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
