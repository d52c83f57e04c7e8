#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine and runs the tests:
# dependencies, build, models (fetched from the model hub by the built
# tarnovox-models), then the whole CTest suite. Run as root.
# Under CI=true a missing model or recording fails the run instead of
# skipping the tests that need it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
jobs=$(nproc)
# The tests run side by side, each with its own compute threads. OpenMP
# threads that spin while they wait starve each other once there are more
# of them than cores (a 2-core machine ran ten times slower); sleeping
# waiters cost a single stream little.
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-PASSIVE}
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
# the smallest models: the multilingual one most tests use, and an
# English-only one; and tiny.en-q8_0, the hosts' default, which with
# tiny-q8_0 is what scripts/run.sh fetches for the README's quick starts
bash scripts/fetch-models.sh tiny-q8_0 tiny.en-q5_1 tiny.en-q8_0
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 300
