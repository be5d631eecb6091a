#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each one from its seeds for a
# bounded time, all targets at once. Fails when any target finds a crash, a
# leak, a timeout or a broken check; the inputs that did it are kept in
# <build>/runs/<target>/findings/.
#
#   fuzz/run.sh [seconds per target] [workers per target]    (default 60, 2)
#
# FUZZ_BUILD names the build directory (default build-fuzz), FUZZ_TARGETS the
# targets to run (default "decompress pgm cmdline").
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
workers=${2:-2}
build=${FUZZ_BUILD:-build-fuzz}
targets=${FUZZ_TARGETS:-decompress pgm cmdline}

CXX=${CXX:-clang++} cmake -S . -B "$build" -DVORKEN_FUZZ=ON -DVORKEN_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
for t in $targets; do
  cmake --build "$build" -j "$(nproc)" --target "fuzz_$t" >/dev/null
done

declare -A maxlen=([decompress]=4096 [pgm]=4096 [cmdline]=512)
root=$(pwd)
work="$root/$build/runs"
pids=()
for t in $targets; do
  dir="$work/$t"
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/findings"
  cp fuzz/seeds/"$t"/* "$dir/corpus/"
  (
    cd "$dir"
    exec "$root/$build/fuzz/fuzz_$t" corpus -dict="$root/fuzz/$t.dict" \
      -max_total_time="$seconds" -jobs="$workers" -workers="$workers" \
      -max_len="${maxlen[$t]}" -timeout=25 -rss_limit_mb=2560 -print_final_stats=1 \
      -artifact_prefix="$dir/findings/" >"$dir/fuzz.log" 2>&1
  ) &
  pids+=($!)
done

status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done

for t in $targets; do
  dir="$work/$t"
  runs=$(cat "$dir"/fuzz-*.log 2>/dev/null | sed -n 's/^stat::number_of_executed_units: *//p' |
         awk '{s += $1} END {print s + 0}')
  echo "fuzz_$t: $runs executions in ${seconds}s x $workers workers"
  if compgen -G "$dir/findings/*" >/dev/null; then
    status=1
    for f in "$dir"/findings/*; do echo "  finding: $f"; done
    for log in "$dir"/fuzz-*.log; do
      if grep -q -E '^==[0-9]+==|^SUMMARY' "$log"; then
        grep -v -E '^(INFO|#[0-9])' "$log" | tail -40
      fi
    done
  fi
done
if [ "$status" -ne 0 ]; then
  echo "fuzzing found problems (logs in $work/<target>/fuzz-*.log)"
fi
exit "$status"
