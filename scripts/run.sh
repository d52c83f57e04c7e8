#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine and transcribes a real
# recording live: dependencies, build, models, then tarnovox-stream feeds
# the recording at real-time pace and prints the text as it settles.
# Run as root. Any arguments are passed to tarnovox-stream (try --fast).
#
# One line a step; each step's output goes to a log under build/, shown
# when the step fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
# Every model the README's quick starts use: tarnovox-stream's default
# (English only) and the multilingual one of its size, which the C, Python
# and Node quick starts load and the default gives way to for another
# language. Read by the test of the quick starts.
models=(tiny.en-q8_0 tiny-q8_0)

mkdir -p build
step() {
  local what=$1 log=build/run-$2.log
  shift 2
  printf 'run.sh: %s ... ' "$what" >&2
  if "$@" >"$log" 2>&1; then
    echo "done" >&2
  else
    echo "failed; the end of $log:" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi
}
step "dependencies (scripts/install-deps.sh)" deps bash scripts/install-deps.sh
step "configure (cmake)" configure cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
step "build (cmake --build build)" build cmake --build build -j"$(nproc)"
step "models ${models[*]} and the Silero VAD model" models \
  bash scripts/fetch-models.sh "${models[@]}"
audio=${TARNOVOX_AUDIO:-$top/../shared/audio/en-Wikipedia-Ignore_All_Rules.wav}
if [ ! -f "$audio" ]; then
  step "a sample recording" sample bash scripts/fetch-sample.sh
  audio=$(tail -n 1 build/run-sample.log)
fi
echo "run.sh: tarnovox-stream --language en $* $audio" >&2
exec build/tools/stream/tarnovox-stream --language en "$@" "$audio"
