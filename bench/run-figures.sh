#!/usr/bin/env bash
# Reproduces the benchmark figures in bench/results/:
#   builds the benchmarks, makes the espeak stream, plays jfk.wav,
#   en-Wikipedia-Ignore_All_Rules.wav and the espeak stream at real-time
#   pace with the default settings and TARNOVOX_THREADS=2, prints one table,
#   then runs the settings sweep (on the Wikipedia recording) and the
#   write/read micro-benchmarks.
#
#   bench/run-figures.sh [--no-sweep] [--no-micro]
#
# BUILD_DIR (default build-bench) and AUDIO_DIR (default ../shared/audio)
# may be set. The figures depend on the machine and on what else runs on
# it: the date, core count and load average are printed with them.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build-bench}
audio=${AUDIO_DIR:-$(cd "$root/.." && pwd)/shared/audio}
results=$here/results
sweep=1
micro=1
for arg in "$@"; do
  case $arg in
    --no-sweep) sweep=0 ;;
    --no-micro) micro=0 ;;
    *) echo "usage: run-figures.sh [--no-sweep] [--no-micro]" >&2; exit 2 ;;
  esac
done

stamp() {
  echo "run-figures: $1 $(date -u +%Y-%m-%dT%H:%M:%SZ), nproc $(nproc)," \
       "load average $(cut -d' ' -f1-3 /proc/loadavg)"
}

stamp "start"
mkdir -p "$build"
cmake -S "$root" -B "$build" -DTARNOVOX_AUDIO_DIR="$audio" > "$build/bench-configure.log" 2>&1 ||
  { cat "$build/bench-configure.log"; exit 1; }
cmake --build "$build" -j8 --target stream-eval bench-io bench-read-pending > /dev/null
eval_bin=$build/bench/stream-eval

. "$here/defaults.sh"

mkdir -p "$results"
espeak_dir=$build/bench/espeak
"$here/make-espeak-stream.sh" "$espeak_dir"
cp "$espeak_dir/espeak-stream.txt" "$results/espeak-stream.ref.txt"

play() {  # NAME WAV [REF]
  local name=$1 wav=$2 ref=${3:-}
  local args=("$wav" --json "$results/$name.json" --plot "$results/$name.svg")
  [ -n "$ref" ] && args+=(--ref "$ref")
  "$eval_bin" "${args[@]}" | tee "$results/$name.txt"
  if command -v rsvg-convert > /dev/null; then
    rsvg-convert "$results/$name.svg" -o "$results/$name.png"
  fi
}

play jfk "$audio/jfk.wav" "$here/refs/jfk.txt"
play wikipedia "$audio/en-Wikipedia-Ignore_All_Rules.wav"
play espeak-stream "$espeak_dir/espeak-stream.wav" "$espeak_dir/espeak-stream.txt"

echo
stamp "defaults done"
"$eval_bin" --summarize "$results/jfk.json" "$results/wikipedia.json" \
  "$results/espeak-stream.json" --json "$results/figures.json" | tee "$results/figures.txt"

if [ "$sweep" -eq 1 ]; then
  echo
  "$eval_bin" --sweep "$audio/en-Wikipedia-Ignore_All_Rules.wav" \
    --json "$results/sweep.json" > "$results/sweep-runs.txt"
  sed -n '/^Settings sweep/,$p' "$results/sweep-runs.txt" | tee "$results/sweep.txt"
fi

if [ "$micro" -eq 1 ]; then
  echo
  "$build/bench/bench-io" --benchmark_out="$results/bench-io.json" \
    --benchmark_out_format=json 2>&1 | tee "$results/bench-io.txt"
  "$build/bench/bench-read-pending" --benchmark_out="$results/bench-read-pending.json" \
    --benchmark_out_format=json 2>&1 | tee "$results/bench-read-pending.txt"
fi

echo
stamp "end"
