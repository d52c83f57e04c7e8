#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine and runs the tests:
# dependencies, models, build, then the whole CTest suite. Run as root.
# Under CI=true a missing model or recording fails the run instead of
# skipping the tests that need it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
bash scripts/fetch-models.sh
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 300
