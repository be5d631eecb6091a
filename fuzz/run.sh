#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each one for a bounded time,
# all targets at once, from the committed corpus, the seeds and the
# regressions. Fails when any target finds a crash, a leak, a timeout, an
# allocation over the limit or a broken check; the inputs that did it are
# kept in <build>/runs/<target>/findings/.
#
#   fuzz/run.sh [seconds per target] [workers per target]    (default 60, 2)
#
# FUZZ_BUILD names the build directory (default build-fuzz), FUZZ_TARGETS the
# targets to run (default: all six). With FUZZ_MERGE=1 the run's corpus is
# merged into fuzz/corpus/<target>/ afterwards, keeping only the inputs that
# add coverage (libFuzzer's -merge=1).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
workers=${2:-2}
build=${FUZZ_BUILD:-build-fuzz}
targets=${FUZZ_TARGETS:-decompress pgm cmdline files library images}

CXX=${CXX:-clang++} cmake -S . -B "$build" -DVORKEN_FUZZ=ON -DVORKEN_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
for t in $targets; do
  cmake --build "$build" -j "$(nproc)" --target "fuzz_$t" >/dev/null
done

declare -A maxlen=([decompress]=4096 [pgm]=4096 [cmdline]=512 [files]=4096 [library]=4096 [images]=8192)
declare -A dicts=([decompress]="decompress" [pgm]="pgm" [cmdline]="cmdline" [files]="pgm decompress"
                  [library]="decompress" [images]="images")
root=$(pwd)
work="$root/$build/runs"
pids=()
for t in $targets; do
  dir="$work/$t"
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/findings"
  for from in corpus seeds regressions; do
    if [ -d "fuzz/$from/$t" ]; then cp fuzz/"$from"/"$t"/* "$dir/corpus/" 2>/dev/null || true; fi
  done
  for d in ${dicts[$t]}; do cat "fuzz/$d.dict"; done >"$dir/dict"
  (
    cd "$dir"
    # A single allocation above 512 MB is a finding: no input of these sizes
    # needs one, and a header must not make the codec ask for one.
    exec "$root/$build/fuzz/fuzz_$t" corpus -dict="$dir/dict" \
      -max_total_time="$seconds" -jobs="$workers" -workers="$workers" \
      -max_len="${maxlen[$t]}" -timeout=25 -rss_limit_mb=2560 -malloc_limit_mb=512 -print_final_stats=1 \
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
  copy=$(sed -n "s/^row loops: \([^ ]*\) copy.*/\1/p" "$dir"/fuzz-0.log 2>/dev/null | head -1)
  echo "fuzz_$t: $runs executions in ${seconds}s x $workers workers ($copy row loops), $(ls "$dir/corpus" | wc -l) inputs in the corpus"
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
  exit "$status"
fi

if [ "${FUZZ_MERGE:-0}" = 1 ]; then
  # The seeds and regressions stand in the merged set first, so that only
  # inputs that add to their coverage join; they are replayed from their own
  # folders and left out of the corpus.
  for t in $targets; do
    dir="$work/$t"
    rm -rf "$dir/merged"
    mkdir -p "$dir/merged" "fuzz/corpus/$t"
    for from in seeds regressions; do
      if [ -d "fuzz/$from/$t" ]; then cp fuzz/"$from"/"$t"/* "$dir/merged/" 2>/dev/null || true; fi
    done
    ls "$dir/merged" >"$dir/given"
    "$root/$build/fuzz/fuzz_$t" -merge=1 -max_len="${maxlen[$t]}" -timeout=25 -rss_limit_mb=2560 \
      "$dir/merged" "fuzz/corpus/$t" "$dir/corpus" >"$dir/merge.log" 2>&1
    (cd "$dir/merged" && xargs -r rm -f <"$dir/given")
    rm -rf "fuzz/corpus/$t"
    mv "$dir/merged" "fuzz/corpus/$t"
    echo "fuzz/corpus/$t: $(ls "fuzz/corpus/$t" | wc -l) inputs, $(du -sk "fuzz/corpus/$t" | cut -f1) KB"
  done
fi
