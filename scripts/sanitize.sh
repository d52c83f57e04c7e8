#!/usr/bin/env bash
# Runs the test suite under AddressSanitizer with UndefinedBehaviorSanitizer,
# and the threaded tests under ThreadSanitizer. Expects scripts/test.sh (or
# install-deps.sh and fetch-models.sh) to have run first.
#
# ThreadSanitizer runs with TARNOVOX_THREADS=1: ggml's CPU backend then
# opens no OpenMP parallel region, whose uninstrumented runtime would
# otherwise flood the report with races inside ggml's matrix kernels.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)
# The tests run side by side, each with its own compute threads. OpenMP
# threads that spin while they wait starve each other once there are more
# of them than cores (a 2-core machine ran ten times slower); sleeping
# waiters cost a single stream little.
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-PASSIVE}
supp=$top/tests/sanitizers

cmake -S . -B build-asan -DTARNOVOX_SANITIZE=address -DTARNOVOX_BUILD_BENCH=OFF \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=fast_unwind_on_malloc=0:detect_stack_use_after_return=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
LSAN_OPTIONS=suppressions=$supp/lsan.supp \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 600

# tarnovox-serve under ThreadSanitizer too: one short test of its threads
# (event loop, audio pool, decodes, stops) with a few clients, a few
# minutes on two cores. Only the server of the tools is built.
cmake -S . -B build-tsan -DTARNOVOX_SANITIZE=thread -DTARNOVOX_BUILD_BENCH=OFF \
      -DTARNOVOX_BUILD_TOOLS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-tsan -j"$jobs" --target api_tests stream_tests stress_tests object_tests \
      tarnovox-serve
TARNOVOX_THREADS=1 TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" --timeout 600 \
        -R '^(Start|Stream|Transcribe|Endpoint|Stress|Objects)[./]|^make_test_audio$|^tarnovox_serve_threads$'
