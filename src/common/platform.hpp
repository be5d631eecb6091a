// Start-up self-check and host byte-order probe.
#pragma once

namespace vorken {

// 0 when a run-time shift by zero leaves a value unchanged, as the coder
// assumes; nonzero otherwise.
int CheckAssumptions();

// 1 on a big-endian host, 0 on a little-endian one.
int BEmachine();

}  // namespace vorken
