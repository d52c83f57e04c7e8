#!/usr/bin/env bash
# Makes the synthetic recordings the stream tests use, into $1: speech with
# an exact reference text from espeak-ng, silence, low noise, and joins.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
[ -f .done ] && exit 0

say() {  # say FILE TEXT
  espeak-ng -v en-us -s 160 -w "$1.raw.wav" "$2"
  sox "$1.raw.wav" -r 16000 -c 1 -b 16 "$1.wav"
  rm -f "$1.raw.wav"
}
say first "the quick brown fox jumps over the lazy dog"
say second "please send the report to the office before noon"
sox -n -r 16000 -c 1 -b 16 gap.wav trim 0 1.5
sox -n -r 16000 -c 1 -b 16 lead.wav trim 0 0.5
sox -n -r 16000 -c 1 -b 16 tail.wav trim 0 1.0
sox lead.wav first.wav gap.wav second.wav tail.wav two-sentences.wav
sox -n -r 16000 -c 1 -b 16 silence.wav trim 0 3.0
sox -n -r 16000 -c 1 -b 16 noise.wav synth 3.0 whitenoise vol 0.005
# About seven seconds of speech without a pause long enough to end it.
say long "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen seventeen eighteen nineteen twenty"
touch .done
