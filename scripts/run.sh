#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine and transcribes a real
# recording live: dependencies, models, build, then tarnovox-stream feeds
# the recording at real-time pace and prints the text as it settles.
# Run as root. Any arguments are passed to tarnovox-stream (try --fast).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh >&2
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
cmake --build build -j"$(nproc)" >&2
# the hosts' default model (tarnovox-stream --help names it)
bash scripts/fetch-models.sh tiny.en-q8_0 >&2
audio=${TARNOVOX_AUDIO:-$top/../shared/audio/en-Wikipedia-Ignore_All_Rules.wav}
if [ ! -f "$audio" ]; then
  audio=$(bash scripts/fetch-sample.sh)
fi
exec build/tools/stream/tarnovox-stream --language en "$@" "$audio"
