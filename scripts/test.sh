#!/usr/bin/env bash
# The test command: installs what it needs, runs the race checks and the brief fuzz runs,
# then builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test with CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/install-frontend.sh
# The race checks under ThreadSanitizer and the brief fuzz runs need builds of their own.
bash scripts/test-extra.sh
BUILD=${BUILD_DIR:-build/test}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQELMIRA_SANITIZE=ON
cmake --build "$BUILD" -j "$(nproc)"
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)"
