#!/usr/bin/env bash
# The load test: scripts/load.sh [SECONDS] [CALLERS]
# Builds the release configuration without sanitizers (build/load) and runs tools/load-test:
# the plugin executable under CALLERS concurrent callers (default 64) for SECONDS (default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=build/load
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQELMIRA_BENCH=OFF >/dev/null
cmake --build "$BUILD" --target load-test -j "$(nproc)"
"$BUILD/tools/load-test/load-test" --seconds "${1:-30}" --callers "${2:-64}"
