#!/usr/bin/env bash
# The checks that need builds of their own, run before the main test run:
#  1. the race tests (tests/races) under ThreadSanitizer, g++ (build/tsan);
#  2. every fuzz target briefly, libFuzzer with clang 19, ASan and UBSan (build/fuzz).
# Exits non-zero when a build or a check fails.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=$(nproc)
failed=()

step() { echo; echo "== test-extra: $*"; }

step "ThreadSanitizer build of tests/races"
if cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQELMIRA_TSAN=ON -DQELMIRA_BENCH=OFF >/dev/null &&
  cmake --build build/tsan --target races -j "$JOBS"; then
  step "race tests"
  # halt_on_error: the first report fails the test instead of scrolling past.
  if ! TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
    ctest --test-dir build/tsan/tests/races --output-on-failure -j "$JOBS"; then
    failed+=("race tests")
  fi
else
  failed+=("ThreadSanitizer build")
fi

step "libFuzzer build (clang 19)"
if CC=clang-19 CXX=clang++-19 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQELMIRA_FUZZ=ON >/dev/null && cmake --build build/fuzz --target fuzz_targets -j "$JOBS"; then
  step "brief fuzz runs"
  if ! ctest --test-dir build/fuzz -L fuzz --output-on-failure -j "$JOBS"; then
    failed+=("fuzz runs")
  fi
else
  failed+=("libFuzzer build")
fi

echo
if ((${#failed[@]})); then
  echo "test-extra: FAILED: ${failed[*]}"
  exit 1
fi
echo "test-extra: race tests and fuzz runs passed"
