#include "common/dispatch.hpp"

#include "common/platform.hpp"

#if defined(__x86_64__) && defined(__clang__)
#include <cpuid.h>
#endif

namespace vorken {

namespace {

bool processorhasv3() {
#if VORKEN_ROWLOOPS_V3
#if defined(__clang__)
    // clang's builtin knows no level names and not every feature of the
    // level: the rest come from cpuid (MOVBE and F16C in leaf 1, LZCNT in
    // leaf 0x80000001). Its AVX2 includes the system's support of the
    // vector state.
    __builtin_cpu_init();
    unsigned a = 0, b = 0, c = 0, d = 0, xc = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !__get_cpuid(0x80000001, &a, &b, &xc, &d)) return false;
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
           __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("fma") && (c & bit_MOVBE) &&
           (c & bit_F16C) && (xc & bit_LZCNT);
#else
    __builtin_cpu_init();
    return __builtin_cpu_supports("x86-64-v3");
#endif
#else
    return false;
#endif
}

// The copy a RowLoopsOverride on this thread names, -1 for none.
VORKEN_PERTHREAD int overridden = -1;

}  // namespace

bool rowloopsavailable(RowLoops copy) {
    static const bool v3 = processorhasv3();
    return copy == RowLoops::baseline || v3;
}

RowLoops rowloopsinuse() {
    if (overridden >= 0) return static_cast<RowLoops>(overridden);
    return rowloopsavailable(RowLoops::v3) ? RowLoops::v3 : RowLoops::baseline;
}

RowLoopsOverride::RowLoopsOverride(RowLoops copy) {
    if (!rowloopsavailable(copy)) return;
    previous_ = overridden;
    overridden = static_cast<int>(copy);
    active_ = true;
}

RowLoopsOverride::~RowLoopsOverride() {
    if (active_) overridden = previous_;
}

}  // namespace vorken
