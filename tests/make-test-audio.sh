#!/usr/bin/env bash
# Makes the recordings the stream tests use, into $1, from the shared
# recording jfk.wav in $2: two phrases of it with a long pause between and
# with short ones, one stretch of continuous speech, silence and low noise. The texts they
# hold are the references in test_stream.cpp.
set -euo pipefail
# sox dithers with a new random seed every run when it cuts the bit depth
# (espeak-ng's 22 kHz to 16 bits, resampling, mixing): -R makes the same
# recordings every time, so that runs can be compared.
export SOX_OPTS=-R
out=$1
jfk=$2/jfk.wav
mkdir -p "$out"
cd "$out"
[ -f .done-13 ] && exit 0
if [ ! -f "$jfk" ]; then
  echo "make-test-audio.sh: $jfk is missing" >&2
  exit 1
fi

fmt=(-r 16000 -c 1 -b 16)
# "And so, my fellow Americans,", "what your country can do for you," and
# the continuous "what your country can do for you,
# ask what you can do for your country."
sox "$jfk" first.wav trim 0 2.6
sox "$jfk" second.wav trim 5.0 2.7
sox "$jfk" continuous.wav trim 5.0
sox -n "${fmt[@]}" lead.wav trim 0 0.5
sox -n "${fmt[@]}" gap.wav trim 0 1.5
sox -n "${fmt[@]}" tail.wav trim 0 1.0
sox lead.wav first.wav gap.wav second.wav tail.wav two-phrases.wav
sox -n "${fmt[@]}" silence.wav trim 0 3.0
sox -n "${fmt[@]}" noise.wav synth 3.0 whitenoise vol 0.005
# A one-word answer, 0.3 s, placed so that it ends inside one 500 ms step:
# the utterance is too short for a live result.
espeak-ng -v en-us -s 220 -w yes.raw.wav "Yes."
sox yes.raw.wav "${fmt[@]}" yes.wav silence 1 0.01 1% reverse silence 1 0.01 1% reverse
sox -n "${fmt[@]}" before-yes.wav trim 0 1.15
sox before-yes.wav yes.wav tail.wav tail.wav one-word.wav
# "and so my fellow americans" and "what your country can do for you"
# joined by 0.2 s and by 0.4 s of silence
sox "$jfk" a.wav trim 0.2 2.0
sox "$jfk" b.wav trim 5.35 2.35
sox -n "${fmt[@]}" pause-0.2.wav trim 0 0.2
sox -n "${fmt[@]}" pause-0.4.wav trim 0 0.4
sox lead.wav a.wav pause-0.2.wav b.wav tail.wav gap-0.2.wav
sox lead.wav a.wav pause-0.4.wav b.wav tail.wav gap-0.4.wav
rm -f a.wav b.wav pause-0.2.wav pause-0.4.wav
# Words of their own for streams running beside jfk: "The quick brown fox
# jumps over the lazy dog."
espeak-ng -v en-us -s 160 -w fox.raw.wav "The quick brown fox jumps over the lazy dog."
sox fox.raw.wav "${fmt[@]}" fox.wav
# German, for the language heard under auto: "Der Zug nach Berlin fährt
# heute eine Stunde später ab."
espeak-ng -v de -s 150 -w german.raw.wav "Der Zug nach Berlin fährt heute eine Stunde später ab."
sox german.raw.wav "${fmt[@]}" german.16k.wav
sox -n "${fmt[@]}" lead.wav trim 0 0.5
sox lead.wav german.16k.wav german.wav
# Four sentences with 1.5 s between them in white noise at 10 dB SNR
# (sox -R: the same noise every time), whose greedy decode gets words
# wrong: "The morning train was late again, so everyone waited on the cold
# platform. She opened the window and listened to the rain. Our team
# finished the report just before the meeting started. Please turn off the
# lights when you leave the room."
sox -n "${fmt[@]}" pause-1.5.wav trim 0 1.5
noisy=(pause-1.5.wav)
k=0
for s in "The morning train was late again, so everyone waited on the cold platform." \
         "She opened the window and listened to the rain." \
         "Our team finished the report just before the meeting started." \
         "Please turn off the lights when you leave the room."; do
  espeak-ng -v en-us -s 160 -w s$k.raw.wav "$s"
  sox s$k.raw.wav "${fmt[@]}" s$k.wav
  noisy+=(s$k.wav pause-1.5.wav)
  k=$((k + 1))
done
sox "${noisy[@]}" clean-four.wav
# The same four sentences as speech without pauses: each one's trailing
# silence cut and 0.15 s between them, 1.5 s of silence either side
# (continuous-four.wav), where no endpoint falls.
sox -n "${fmt[@]}" pause-0.15.wav trim 0 0.15
joined=(pause-1.5.wav)
for k in 0 1 2 3; do
  sox s$k.wav t$k.wav reverse silence 1 0.01 -50d reverse
  [ $k -gt 0 ] && joined+=(pause-0.15.wav)
  joined+=(t$k.wav)
done
joined+=(pause-1.5.wav)
sox "${joined[@]}" continuous-four.wav
rm -f pause-0.15.wav t0.wav t1.wav t2.wav t3.wav
# For translation, German whose English words are known: "Ich habe heute
# keine Zeit." ("I have no time"); for a prompt, a made-up name the
# recogniser spells otherwise ("Tarnavaks"): "Our new product is called
# Tarnovox."
espeak-ng -v de -s 150 -w no-time.raw.wav "Ich habe heute keine Zeit."
espeak-ng -v en-us -s 150 -w names.raw.wav "Our new product is called Tarnovox."
for f in no-time names; do
  sox $f.raw.wav "${fmt[@]}" $f.16k.wav
  sox lead.wav $f.16k.wav lead.wav $f.wav
  rm -f $f.raw.wav $f.16k.wav
done
# Short sentences, each alone with 0.5 s of silence either side, whose
# greedy decode with the encoder cut to their length gets more words
# wrong than one with its whole context (sentence-1.wav ...).
k=1
for s in "The doctor said that a short walk every day is good for the heart." \
         "Could you send me the address of the new office?" \
         "He bought fresh bread, a bag of apples and some cheese at the market." \
         "A strong wind blew the leaves across the empty street."; do
  espeak-ng -v en-us -s 160 -w sentence.raw.wav "$s"
  sox sentence.raw.wav "${fmt[@]}" sentence.16k.wav
  sox lead.wav sentence.16k.wav lead.wav sentence-$k.wav
  rm -f sentence.raw.wav sentence.16k.wav
  k=$((k + 1))
done
secs=$(soxi -D clean-four.wav)
rms=$(sox clean-four.wav -n stats 2>&1 | awk '/^RMS lev dB/ { print $4 }')
vol=$(awk -v r="$rms" 'BEGIN { printf "%.6f", 10 ^ (r / 20) }')
sox -R -n "${fmt[@]}" hiss.wav synth "$secs" whitenoise vol "$vol"
sox -m -v 1 clean-four.wav -v 1 hiss.wav "${fmt[@]}" four-in-noise.wav
rm -f pause-1.5.wav s0.* s1.* s2.* s3.* clean-four.wav hiss.wav
rm -f lead.wav gap.wav tail.wav yes.raw.wav yes.wav before-yes.wav fox.raw.wav german.raw.wav german.16k.wav
# Crowd-like noise, no words: brown and pink noise beating at 3 Hz, which
# the English-only tiny model once wrote as music notes.
sox -n "${fmt[@]}" babble.wav synth 6 brownnoise synth 6 pinknoise mix tremolo 3 90 vol 0.5
touch .done-13
