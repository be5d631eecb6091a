// sanitizerfaults KIND: commits one fault of the kind named, for the
// sanitizer build's test of how a report ends a run.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    const std::string kind = argc > 1 ? argv[1] : "";
    volatile int n = argc;  // unknown to the compiler, so nothing is folded away
    if (kind == "overflow") {
        char* p = static_cast<char*>(std::malloc(8));
        p[n + 6] = 1;
        std::free(p);
    } else if (kind == "signed") {
        volatile int x = INT_MAX - 2 + n;
        std::printf("%d\n", x + 1);
    } else if (kind == "shift") {
        volatile int s = 30 + n;
        std::printf("%d\n", 1 << s);
    } else if (kind == "leak") {
        void* volatile p = std::malloc(64);
        std::memset(p, 1, 64);
        p = nullptr;
    }
    return 1;  // the parameter-error status: what a report must not look like
}
