#!/usr/bin/env bash
# Makes a stream of about two minutes of synthetic speech with a known text:
# espeak-ng sentences, each followed by 1.5 s of silence (and 1.5 s before
# the first), as 16 kHz mono 16-bit PCM; and the same sentences as
# continuous speech, their trailing silence cut and joined by 0.15 s, with
# 1.5 s of silence at either end.
#
#   make-espeak-stream.sh OUTDIR   ->  OUTDIR/espeak-stream.wav
#                                      OUTDIR/espeak-stream.txt (reference)
#                                      OUTDIR/espeak-continuous.wav
#                                      OUTDIR/espeak-continuous.txt
#
# The sentences hold no numerals, so the WER does not depend on whether the
# recogniser writes numbers as digits or as words. A few run past the
# library's 5 s utterance bound on purpose, to show its cut.
set -euo pipefail
# sox dithers with a new random seed every run when it cuts the bit depth
# (espeak-ng's 22 kHz to 16 bits, resampling, mixing): -R makes the same
# recordings every time, so that runs can be compared.
export SOX_OPTS=-R

out=${1:?usage: make-espeak-stream.sh OUTDIR}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sentences=(
  "The morning train was late again, so everyone waited on the cold platform."
  "She opened the window and listened to the rain."
  "Our team finished the report just before the meeting started."
  "Please turn off the lights when you leave the room."
  "The old bridge across the river was closed for repairs during the whole summer, and people had to drive a long way around the town."
  "He bought fresh bread, a bag of apples and some cheese at the market."
  "Nobody expected the small shop to stay open for so long."
  "The children played in the garden until it was dark."
  "We should check the weather before we go hiking in the mountains."
  "The library has a quiet room where students can read and write without being disturbed by anyone."
  "My brother likes to cook dinner for his friends on the weekend."
  "The pilot told the passengers that the flight would be smooth."
  "Turn left at the church and walk straight ahead until you see the park."
  "A strong wind blew the leaves across the empty street."
  "The doctor said that a short walk every day is good for the heart."
  "When the concert ended, the audience stood up and cheered for a very long time, and the band came back to play one more song."
  "I left my keys on the kitchen table this morning."
  "The museum shows paintings from many different countries."
  "Could you send me the address of the new office?"
  "The river was calm and the boats moved slowly in the evening light."
  "They planted trees along the road to give shade in the summer."
  "Thank you for listening, and have a pleasant day."
)

sox -n -r 16000 -c 1 -b 16 "$work/sil.wav" trim 0 1.5
sox -n -r 16000 -c 1 -b 16 "$work/gap.wav" trim 0 0.15
pieces=("$work/sil.wav")
joined=("$work/sil.wav")
: > "$out/espeak-stream.txt"
i=0
for s in "${sentences[@]}"; do
  i=$((i + 1))
  espeak-ng -v en-us -s 160 -w "$work/raw$i.wav" "$s"
  sox "$work/raw$i.wav" -r 16000 -c 1 -b 16 "$work/s$i.wav"
  pieces+=("$work/s$i.wav" "$work/sil.wav")
  # espeak-ng ends each sentence with about 0.35 s of silence of its own
  sox "$work/s$i.wav" "$work/t$i.wav" reverse silence 1 0.01 -50d reverse
  [ "$i" -gt 1 ] && joined+=("$work/gap.wav")
  joined+=("$work/t$i.wav")
  printf '%s\n' "$s" >> "$out/espeak-stream.txt"
done
sox "${pieces[@]}" "$out/espeak-stream.wav"
joined+=("$work/sil.wav")
sox "${joined[@]}" "$out/espeak-continuous.wav"
cp "$out/espeak-stream.txt" "$out/espeak-continuous.txt"
echo "make-espeak-stream.sh: $out/espeak-stream.wav, $(soxi -D "$out/espeak-stream.wav") s," \
     "${#sentences[@]} sentences;" \
     "$out/espeak-continuous.wav, $(soxi -D "$out/espeak-continuous.wav") s"
