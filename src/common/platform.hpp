// Start-up self-check, host byte-order probe, and data kept per thread.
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

// 0 when a run-time shift by zero leaves a value unchanged, as the coder
// assumes; nonzero otherwise.
int CheckAssumptions();

// 1 on a big-endian host, 0 on a little-endian one.
int BEmachine();

}  // namespace vorken
