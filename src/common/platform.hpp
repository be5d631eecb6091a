// Start-up self-check, host byte-order probe, data kept per thread, and a
// value the compiler may not regroup.
#pragma once

// Data of each thread: thread_local, but in a WebAssembly build without
// threads, which has the one thread, and where thread-local data would need
// the threads' runtime to link.
#if defined(__EMSCRIPTEN__) && !defined(__EMSCRIPTEN_PTHREADS__)
#define VORKEN_PERTHREAD
#else
#define VORKEN_PERTHREAD thread_local
#endif

namespace vorken {

// v, as a value the compiler has to have computed at this point: it cannot
// fold the operations that made v into the ones that use it. For sums on a
// dependency chain, so that the terms known early are added early and the
// one that arrives last is added once, where the compiler would regroup
// them otherwise. Only where GCC's extended asm is understood.
template <typename T>
inline T computedhere(T v) {
#if defined(__GNUC__)
    __asm__("" : "+r"(v));
#endif
    return v;
}

// 0 when a run-time shift by zero leaves a value unchanged, as the coder
// assumes; nonzero otherwise.
int CheckAssumptions();

// 1 on a big-endian host, 0 on a little-endian one.
int BEmachine();

}  // namespace vorken
