#!/usr/bin/env bash
# Runs every fuzz program of BUILD_DIR for SECONDS each, all at once, each on a scratch copy
# of its committed seed corpus. Fails when any target finds a crash.
#   tests/fuzz/run.sh BUILD_DIR [SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
seconds=${2:-60}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
pids=()
names=()
for exe in "$build"/tests/fuzz/fuzz_*; do
  [ -x "$exe" ] || continue
  name=$(basename "$exe")
  mkdir -p "$out/$name/corpus"
  if [ -d "$here/corpus/$name" ]; then cp -r "$here/corpus/$name/." "$out/$name/corpus/"; fi
  # -timeout is wall-clock time (libFuzzer's alarm). CI runs these at the lowest priority beside
  # the ThreadSanitizer suites, where a target gets a few percent of a core: one ran at 1,400
  # inputs/s there against 39,000 alone, and an input that takes well under a millisecond
  # waited 14 s for the CPU inside free(). A hang never ends, so a limit long enough for that
  # wait still catches it.
  ( cd "$out/$name" && "$exe" -max_total_time="$seconds" -timeout=90 -rss_limit_mb=2048 \
      -print_final_stats=1 corpus >"$out/$name/log" 2>&1 ) &
  pids+=($!)
  names+=("$name")
done
if [ ${#pids[@]} -eq 0 ]; then echo "fuzz: no targets in $build"; exit 1; fi
failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz: ${names[$i]} ok ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$out/${names[$i]}/log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz: ${names[$i]} FAILED"; tail -60 "$out/${names[$i]}/log"; failed=1
  fi
done
exit $failed
