#!/usr/bin/env bash
# Line coverage of src/ from the saved fuzz inputs: builds the replay test
# with clang's source-based coverage, runs every file of fuzz/seeds,
# fuzz/corpus and fuzz/regressions through the checks of its target, and
# prints the report per source file (lines and branches).
#
#   fuzz/coverage.sh [build directory]     (default build-coverage)
#
# The full annotated listing goes to <build>/coverage.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-coverage}
llvmver=$(clang++ -dumpversion | cut -d. -f1)
profdata=$(command -v "llvm-profdata-$llvmver" || command -v llvm-profdata)
cov=$(command -v "llvm-cov-$llvmver" || command -v llvm-cov)

CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" \
  -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" >/dev/null
cmake --build "$build" -j "$(nproc)" --target robustnesstests >/dev/null
rm -f "$build"/replay-*.profraw
LLVM_PROFILE_FILE="$build/replay-%p.profraw" "$build/tests/robustnesstests" --gtest_filter='*FuzzInputs*' \
  --gtest_brief=1
"$profdata" merge -sparse "$build"/replay-*.profraw -o "$build/replay.profdata"
sources=$(find src -name '*.cpp' -o -name '*.hpp' | sort)
"$cov" show "$build/tests/robustnesstests" -instr-profile="$build/replay.profdata" $sources >"$build/coverage.txt"
"$cov" report "$build/tests/robustnesstests" -instr-profile="$build/replay.profdata" $sources
