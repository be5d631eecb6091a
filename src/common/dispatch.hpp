// The copies of the row loops, and which one runs.
//
// On x86-64 each row loop is built twice: for the baseline instruction set
// and for x86-64-v3 (BMI2 shifts, LZCNT, AVX2), everything the loop calls
// inlined into each copy, but for the pieces it calls through OutOfLine,
// which are functions of their own in each copy. A run takes the v3 copy
// when the processor has those instructions. Both copies write and read the
// same bits; the tests hold them to that through RowLoopsOverride, which
// makes the runs of one thread take the copy named.
#pragma once

#include <utility>

namespace vorken {

enum class RowLoops { baseline, v3 };

#if defined(__x86_64__) && defined(__GNUC__)
#define VORKEN_ROWLOOPS_V3 1
#define VORKEN_TARGET_V3 __attribute__((target("arch=x86-64-v3"), flatten))
#else
#define VORKEN_ROWLOOPS_V3 0
#define VORKEN_TARGET_V3 __attribute__((flatten))
#endif

// True when this build has the copy and the processor runs it.
bool rowloopsavailable(RowLoops copy);

// The copy that runs on this thread: v3 where it is available (decided once
// for the process), unless a RowLoopsOverride on this thread names another.
RowLoops rowloopsinuse();

// For tests and the fuzz harness: while it lives, the runs started on this
// thread take `copy` (the threads a run starts take the copy of the thread
// that starts them). Changes nothing, and active() is false, when that copy
// is not available. Overrides nest; each restores the one before it.
class RowLoopsOverride {
public:
    explicit RowLoopsOverride(RowLoops copy);
    ~RowLoopsOverride();
    RowLoopsOverride(const RowLoopsOverride&) = delete;
    RowLoopsOverride& operator=(const RowLoopsOverride&) = delete;

    bool active() const { return active_; }

private:
    int previous_ = -1;
    bool active_ = false;
};

namespace detail {

template <auto Loop, typename... A>
__attribute__((flatten)) void baselinecopy(A&... a) {
    Loop(a...);
}

template <auto Loop, typename... A>
VORKEN_TARGET_V3 void v3copy(A&... a) {
    Loop(a...);
}

template <typename F, typename... A>
__attribute__((flatten)) void baselinecall(F& f, A&... a) {
    f(a...);
}

template <typename F, typename... A>
VORKEN_TARGET_V3 void v3call(F& f, A&... a) {
    f(a...);
}

// An out-of-line piece of a row loop, in each copy: inlined into the
// flattened row loop, a hot inner loop would share its register allocation
// with all of that loop's code, and keep values in memory it need not.
template <auto F, typename... A>
[[gnu::noinline]] __attribute__((flatten)) auto baselinepiece(A&&... a) {
    return F(std::forward<A>(a)...);
}

template <auto F, typename... A>
[[gnu::noinline]] VORKEN_TARGET_V3 auto v3piece(A&&... a) {
    return F(std::forward<A>(a)...);
}

}  // namespace detail

// For a row coder (see InLine): it calls the loop of each run as a function
// of its own, in the copy in use.
struct OutOfLine {
    template <auto F, typename... A>
    static auto call(A&&... a) {
        if (VORKEN_ROWLOOPS_V3 && rowloopsinuse() == RowLoops::v3) return detail::v3piece<F>(std::forward<A>(a)...);
        return detail::baselinepiece<F>(std::forward<A>(a)...);
    }
};

// Runs the row loop `Loop` (a function, usually a template instance) in the
// copy in use:  void compress8bpp(...) { runrowloop<compressrows<uint8_t>>(s, in, out); }
template <auto Loop, typename... A>
void runrowloop(A&... a) {
    if (VORKEN_ROWLOOPS_V3 && rowloopsinuse() == RowLoops::v3) detail::v3copy<Loop>(a...);
    else detail::baselinecopy<Loop>(a...);
}

// Calls f(a...) in the copy in use. A row loop's work that runs on threads
// of its own starts there: what a thread runs is not inlined into the copy
// that started it, and would otherwise be built for the baseline only.
template <typename F, typename... A>
void runincopy(F& f, A&... a) {
    if (VORKEN_ROWLOOPS_V3 && rowloopsinuse() == RowLoops::v3) detail::v3call(f, a...);
    else detail::baselinecall(f, a...);
}

}  // namespace vorken
