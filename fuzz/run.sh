#!/usr/bin/env bash
# Builds the fuzz targets into build-fuzz and runs each one for a bounded
# time on a working copy of its seed corpus, so that what a run discovers
# never lands in fuzz/corpus by accident. Exits non-zero when any target
# crashes, trips a sanitizer or fails one of its checks; the input that did
# it is kept in build-fuzz/artifacts/<target>/.
#
#   FUZZ_SECONDS  time per target (default 60)
#   FUZZ_TARGETS  targets to run (default: all four)
#   FUZZ_BUILD    build directory (default: build-fuzz beside fuzz/)
#   FUZZ_CC, FUZZ_CXX  compilers (default clang-14, clang++-14)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${FUZZ_BUILD:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS:-"fuzz_text fuzz_document fuzz_config fuzz_model_header"}
cc=${FUZZ_CC:-clang-14}
cxx=${FUZZ_CXX:-clang++-14}

if ! command -v "$cxx" >/dev/null; then
  echo "run.sh: $cxx not found; install clang-14 and libclang-rt-14-dev" >&2
  exit 1
fi

# Long enough to fill the joined text (8192 bytes) with room to spare; the
# other inputs stop mattering well before their limit.
max_len_for() {
  case "$1" in
    fuzz_text) echo 16384 ;;
    *) echo 4096 ;;
  esac
}

mkdir -p "$build"
cmake -S "$root/fuzz" -B "$build" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_CXX_COMPILER="$cxx" >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" -j"$(nproc)" >/dev/null ||
  { echo "run.sh: build failed" >&2; cmake --build "$build" -j1; exit 1; }

# Every check and sanitizer report must stop the run, and leaks count.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
for t in $targets; do
  work="$build/corpus/$t"
  artifacts="$build/artifacts/$t/"
  log="$build/$t.log"
  mkdir -p "$work" "$artifacts"
  cp "$root/fuzz/corpus/$t/"* "$work/"
  rc=0
  "$build/$t" -max_total_time="$seconds" -max_len="$(max_len_for "$t")" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts" "$work" >"$log" 2>&1 || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  echo "$t: ${execs:-?} executions, ${seconds} s budget, exit $rc"
  if [ "$rc" -ne 0 ]; then
    status=1
    echo "$t: FAILED; input kept in $artifacts, log in $log" >&2
    grep -E "check failed|ERROR: |runtime error|SUMMARY|Test unit written" "$log" >&2 || tail -n 30 "$log" >&2
  fi
done
exit "$status"
