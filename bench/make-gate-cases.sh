#!/usr/bin/env bash
# Makes the speech gate's test signals with sox, all 16 kHz mono 16-bit PCM,
# reproducible (sox -R: a fixed seed for every noise):
#
#   speech, each with its reference text (CASE.txt):
#     jfk-clean, read-clean          the recordings as they are
#     jfk-quiet, read-quiet          peak at -30 dBFS
#     jfk-dc, read-dc                a DC offset of 0.3 added
#     jfk-noise40, read-noise40      white noise at -40 dBFS RMS mixed in
#     jfk-hum, read-hum              50 Hz hum at -30 dBFS RMS mixed in
#     jfk-clicks, read-clicks        keyboard-like clicks mixed in
#   no speech, 60 s each (no text expected):
#     silence, white30, white40, pink30, brown30, hum30, clicks, chords
#
#   make-gate-cases.sh OUTDIR [JFK.wav]
#
# "read" is a held-out passage of espeak-ng read speech with pauses between
# its sentences; jfk.wav comes from ../shared/audio unless given.
set -euo pipefail
# sox dithers with a new random seed every run when it cuts the bit depth
# (espeak-ng's 22 kHz to 16 bits, resampling, mixing): -R makes the same
# recordings every time, so that runs can be compared.
export SOX_OPTS=-R

out=${1:?usage: make-gate-cases.sh OUTDIR [JFK.wav]}
here=$(cd "$(dirname "$0")" && pwd)
jfk=${2:-$here/../../shared/audio/jfk.wav}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fmt=(-r 16000 -c 1 -b 16)

# The read passage: sentences the other benchmarks do not use.
sentences=(
  "The harbour was calm when the fishing boats came back in the evening."
  "A young teacher wrote the names of the rivers on the board."
  "Most of the visitors had already left when the museum closed its doors."
  "Her uncle repaired old clocks in a small room behind the bakery."
  "The road to the village climbs slowly through the forest."
  "They painted the fence white and planted roses along the path."
)
: > "$work/read.txt"
parts=()
sox -n "${fmt[@]}" "$work/gap.wav" trim 0 0.8
for i in "${!sentences[@]}"; do
  espeak-ng -v en-us -s 160 -w "$work/s$i.raw.wav" "${sentences[$i]}"
  sox "$work/s$i.raw.wav" "${fmt[@]}" "$work/s$i.wav" gain -n -3
  parts+=("$work/s$i.wav" "$work/gap.wav")
  printf '%s ' "${sentences[$i]}" >> "$work/read.txt"
done
sox "$work/gap.wav" "${parts[@]}" "$work/read.wav"
sox "$jfk" "${fmt[@]}" "$work/jfk.wav"
cp "$here/refs/jfk.txt" "$work/jfk.txt"

length() { soxi -D "$1"; }

# Noises for a length in seconds; levels are RMS, as sox's stats measured
# them (sox's whitenoise at vol 1 has an RMS of -10 dBFS; pink and brown
# are set with gain -n to the peak that gives the RMS wanted).
white() { sox -R -n "${fmt[@]}" "$2" synth "$1" whitenoise vol "$3"; }
hum() { sox -n "${fmt[@]}" "$2" synth "$1" sine 50 vol "$3"; }
clicks() {
  # A click: 8 ms of noise dying away, then a pause; pauses of 70 to 330 ms
  # in a fixed order, as typing has.
  local secs=$1 dst=$2 gain=$3 k=0 list=()
  for pause in 0.09 0.21 0.07 0.33 0.15 0.11 0.26 0.18; do
    sox -R -n "${fmt[@]}" "$work/click$k.wav" synth 0.008 whitenoise fade 0 0.008 0.007 \
      vol "$gain" pad 0 "$pause"
    list+=("$work/click$k.wav")
    k=$((k + 1))
  done
  sox "${list[@]}" "$work/clickbar.wav"
  local bar reps
  bar=$(length "$work/clickbar.wav")
  reps=$(awk -v s="$secs" -v b="$bar" 'BEGIN { print int(s / b) + 1 }')
  sox "$work/clickbar.wav" "$work/clicklong.wav" repeat "$reps"
  sox "$work/clicklong.wav" "$dst" trim 0 "$secs"
}
chords() {
  # Four sustained chords of three tones, 2 s each with soft edges, over
  # and over: music without a voice.
  local secs=$1 dst=$2 k=0 list=()
  for chord in "220 277.18 329.63" "196 246.94 293.66" "174.61 220 261.63" "164.81 207.65 246.94"; do
    read -r a b c <<< "$chord"
    sox -n "${fmt[@]}" "$work/c$k.wav" synth 2 sine "$a" sine "$b" sine "$c" \
      remix - 2>/dev/null || sox -n "${fmt[@]}" "$work/c$k.wav" synth 2 sine "$a"
    sox "$work/c$k.wav" "$work/cf$k.wav" fade 0.15 2 0.3 vol 0.1
    list+=("$work/cf$k.wav")
    k=$((k + 1))
  done
  sox "${list[@]}" "$work/bar.wav"
  local reps=$(( $(printf '%.0f' "$secs") / 8 + 1 ))
  sox "$work/bar.wav" "$work/barlong.wav" repeat "$reps"
  sox "$work/barlong.wav" "$dst" trim 0 "$secs"
}
mix() { sox -m -v 1 "$1" -v 1 "$2" "${fmt[@]}" "$3"; }

for s in jfk read; do
  src="$work/$s.wav"
  secs=$(length "$src")
  cp "$src" "$out/$s-clean.wav"
  sox "$src" "$out/$s-quiet.wav" gain -n -30
  sox "$src" "$out/$s-dc.wav" dcshift 0.3
  white "$secs" "$work/n.wav" 0.0308   # -40 dBFS RMS
  mix "$src" "$work/n.wav" "$out/$s-noise40.wav"
  hum "$secs" "$work/h.wav" 0.0447     # -30 dBFS RMS
  mix "$src" "$work/h.wav" "$out/$s-hum.wav"
  clicks "$secs" "$work/k.wav" 1
  mix "$src" "$work/k.wav" "$out/$s-clicks.wav"
  for c in clean quiet dc noise40 hum clicks; do cp "$work/$s.txt" "$out/$s-$c.txt"; done
done

sox -n "${fmt[@]}" "$out/silence.wav" trim 0 60
white 60 "$out/white30.wav" 0.0975
white 60 "$out/white40.wav" 0.0308
sox -R -n "${fmt[@]}" "$out/pink30.wav" synth 60 pinknoise gain -n -16.3
sox -R -n "${fmt[@]}" "$out/brown30.wav" synth 60 brownnoise gain -n -25.1
hum 60 "$out/hum30.wav" 0.0447
clicks 60 "$out/clicks.wav" 1
chords 60 "$out/chords.wav"
for c in silence white30 white40 pink30 brown30 hum30 clicks chords; do : > "$out/$c.txt"; done
echo "make-gate-cases.sh: cases in $out"
