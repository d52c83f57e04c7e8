#!/usr/bin/env bash
# Plays the four evaluation recordings at real-time pace, at once, each on
# its own pair of cores, with the library settings of the environment:
# jfk.wav, the Wikipedia recording (against its offline decode), the espeak
# stream with pauses and the continuous espeak stream.
#
#   bench/run-streams.sh OUTDIR [STREAM-EVAL-ARGS...]
#
# EVAL (default build-bench/bench/stream-eval), AUDIO_DIR, ESPEAK_DIR
# (made when missing) and FIRST_CORE (default 0; the runs use the eight
# cores from there) may be set. Each run writes OUTDIR/NAME.{txt,json,svg};
# OUTDIR/summary.txt holds the table of all four.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${1:?usage: run-streams.sh OUTDIR [STREAM-EVAL-ARGS...]}
shift
eval_bin=${EVAL:-$root/build-bench/bench/stream-eval}
audio=${AUDIO_DIR:-$(cd "$root/.." && pwd)/shared/audio}
espeak=${ESPEAK_DIR:-$root/build-bench/bench/espeak}
core=${FIRST_CORE:-0}
[ -f "$espeak/espeak-continuous.wav" ] || "$here/make-espeak-stream.sh" "$espeak"
mkdir -p "$out"

run() {  # NAME WAV [REF]
  local name=$1 wav=$2 ref=${3:-}
  local args=("$wav" --json "$out/$name.json" --plot "$out/$name.svg" "${extra[@]}")
  [ -n "$ref" ] && args+=(--ref "$ref")
  taskset -c "$core,$((core + 1))" "$eval_bin" "${args[@]}" > "$out/$name.txt" 2>&1 &
  core=$((core + 2))
}

extra=("$@")
run jfk "$audio/jfk.wav" "$here/refs/jfk.txt"
run wikipedia "$audio/en-Wikipedia-Ignore_All_Rules.wav"
run espeak-stream "$espeak/espeak-stream.wav" "$espeak/espeak-stream.txt"
run espeak-continuous "$espeak/espeak-continuous.wav" "$espeak/espeak-continuous.txt"
wait
"$eval_bin" --summarize "$out/jfk.json" "$out/wikipedia.json" "$out/espeak-stream.json" \
  "$out/espeak-continuous.json" > "$out/summary.txt"
cat "$out/summary.txt"
