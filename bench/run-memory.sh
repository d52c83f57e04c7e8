#!/usr/bin/env bash
# The resident-memory trend over a longer stream: the espeak stream three
# times over (about 6 minutes of audio), on the virtual clock so it takes
# less than its length, default settings and TARNOVOX_THREADS=2. Writes
# bench/results/espeak-x3-virtual.{json,txt,svg}. Run bench/run-figures.sh
# first (it builds stream-eval and makes the espeak stream).
set -euo pipefail
# sox dithers with a new random seed every run when it cuts the bit depth
# (espeak-ng's 22 kHz to 16 bits, resampling, mixing): -R makes the same
# recordings every time, so that runs can be compared.
export SOX_OPTS=-R

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build-bench}
results=$here/results
espeak_dir=$build/bench/espeak
. "$here/defaults.sh"

[ -f "$espeak_dir/espeak-stream.wav" ] || "$here/make-espeak-stream.sh" "$espeak_dir"
one=$espeak_dir/espeak-stream.wav
sox "$one" "$one" "$one" "$espeak_dir/espeak-x3.wav"
for i in 1 2 3; do cat "$espeak_dir/espeak-stream.txt"; done > "$espeak_dir/espeak-x3.txt"

echo "run-memory: $(date -u +%Y-%m-%dT%H:%M:%SZ), nproc $(nproc)," \
     "load average $(cut -d' ' -f1-3 /proc/loadavg)"
mkdir -p "$results"
"$build/bench/stream-eval" "$espeak_dir/espeak-x3.wav" --ref "$espeak_dir/espeak-x3.txt" \
  --virtual --json "$results/espeak-x3-virtual.json" --plot "$results/espeak-x3-virtual.svg" |
  tee "$results/espeak-x3-virtual.txt"
