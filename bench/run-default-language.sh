#!/usr/bin/env bash
# The hosts' default model (none named) asked for another language: the
# German and French espeak-ng passages of run-language.sh and jfk.wav, each
# through tarnovox-stream with no --model and the passage's language, as a
# user runs it (--fast --text), for each build given; then stream-eval on
# the model the default now takes for those languages, at real-time pace,
# with its offline transcript of the same model beside it. One run at a
# time, pinned to CORES.
#
#   run-default-language.sh OUT_DIR CORES LABEL=BUILD_DIR...
#
# Writes OUT_DIR/LABEL.txt for each build (exit status, the host's
# messages and text of every run) and OUT_DIR/stream-eval.txt.
set -euo pipefail
export SOX_OPTS=-R
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?OUT_DIR}
cores=${2:?CORES}
shift 2
cases=$out/cases
mkdir -p "$out" "$cases"
# the same passages as run-language.sh, made the same way
bash "$here/run-language.sh" "${BENCH_BUILD:-$here/../build}" "$out/language" \
  CORES="$cores" CASES="$cases" > /dev/null 2>&1 || true
jfk=${TARNOVOX_AUDIO_DIR:-$here/../../shared/audio}/jfk.wav
export OMP_WAIT_POLICY=PASSIVE
unset TARNOVOX_MODEL TARNOVOX_LANGUAGE
for pair in "$@"; do
  label=${pair%%=*} build=${pair#*=}
  : > "$out/$label.txt"
  for c in german:de french:fr jfk:en; do
    name=${c%%:*} lang=${c#*:}
    wav=$cases/$name.wav
    [ "$name" = jfk ] && wav=$jfk
    set +e
    text=$(taskset -c "$cores" "$build/tools/stream/tarnovox-stream" -l "$lang" --fast --text \
             "$wav" 2> "$out/.stderr")
    status=$?
    set -e
    {
      echo "== $name, -l $lang, no --model: exit $status"
      sed 's/^/stderr: /' "$out/.stderr"
      echo "$text"
    } >> "$out/$label.txt"
  done
  rm -f "$out/.stderr"
done
eval_build=${BENCH_BUILD:-$here/../build}
models=$(cd "$here/.." && pwd)/models
{
  for c in german:de french:fr; do
    name=${c%%:*} lang=${c#*:}
    echo "== $name ($lang), tiny-q8_0, real-time pace, against its reference"
    TARNOVOX_LANGUAGE=$lang taskset -c "$cores" "$eval_build/bench/stream-eval" \
      --model "$models/ggml-tiny-q8_0.bin" --ref "$cases/$name.txt" --threads 1 \
      --json /dev/null "$cases/$name.wav" 2>&1
  done
} > "$out/stream-eval.txt"
cat "$out"/*.txt
