#!/usr/bin/env bash
# Long fuzz runs: scripts/fuzz.sh [SECONDS] [TARGET...]
# Builds the libFuzzer targets (build/fuzz, clang 19) and runs every target (or those named)
# for SECONDS each (default 60), FUZZ_JOBS of them at a time (default: all at once; the build
# takes FUZZ_JOBS or every core). Each keeps its corpus in build/fuzz/fuzz-corpus/<target>
# between runs; crashes land in build/fuzz/fuzz-artifacts.
# Prints, per target, the executions it survived, their rate and the corpus size; exits non-zero
# if any target failed.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-60}
shift || true
BUILD=build/fuzz

CC=clang-19 CXX=clang++-19 cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQELMIRA_FUZZ=ON >/dev/null
cmake --build "$BUILD" --target fuzz_targets -j "${FUZZ_JOBS:-$(nproc)}"

logs="$BUILD/fuzz-logs"
mkdir -p "$logs"
# Each target's exit status lands in its own file, so that a limited number can run at a time.
rm -f "$logs"/*.status
running=0
while read -r name exe corpus seeds; do
  [ -n "$name" ] || continue
  if (($#)) && [[ " $* " != *" $name "* ]]; then continue; fi
  if [ -n "${FUZZ_JOBS:-}" ] && ((running >= FUZZ_JOBS)); then
    wait -n || true
    running=$((running - 1))
  fi
  (
    code=0
    "$exe" -max_total_time="$SECONDS_EACH" -timeout=20 -close_fd_mask=1 -print_final_stats=1 \
      -artifact_prefix="$BUILD/fuzz-artifacts/$name-" "$corpus" $seeds >"$logs/$name.log" 2>&1 || code=$?
    echo "$code" >"$logs/$name.status"
  ) &
  running=$((running + 1))
done <"$BUILD/fuzz-targets.txt"
wait

status=0
printf '%-28s %-8s %14s %10s %10s\n' target result executions exec/s corpus
for file in $(ls "$logs"/*.status | sort); do
  name=$(basename "$file" .status)
  if [ "$(cat "$file")" = 0 ]; then result=ok; else result=FAILED; status=1; fi
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$logs/$name.log" | grep -o '[0-9]*$' || echo "?")
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$logs/$name.log" | grep -o '[0-9]*$' || echo "?")
  units=$(find "$BUILD/fuzz-corpus/$name" -type f | wc -l)
  printf '%-28s %-8s %14s %10s %10s\n' "$name" "$result" "${execs:-?}" "${rate:-?}" "$units"
  if [ "$result" = FAILED ]; then tail -n 40 "$logs/$name.log"; fi
done
exit $status
