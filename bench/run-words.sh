#!/usr/bin/env bash
# The words of the finals against the same model's offline decode, clean
# and in noise: jfk.wav, the espeak stream with pauses and continuous, and
# the Wikipedia recording, each also with white noise mixed in at 10 dB and
# 5 dB SNR (sox -R: the same noise every run). Every file goes through
# stream-eval at real-time pace with the hosts' settings, language en, 2
# threads, runs side by side on two cores each.
#
#   run-words.sh [BUILD_DIR] [OUT_DIR] [VAR=VALUE ...]
#
# The VAR=VALUE words are put in the environment of every run (for
# instance TARNOVOX_BEAM=5). References: jfk's and the espeak texts; the
# Wikipedia recording has none, so its clean offline transcript is the
# reference of all three of its files. Prints one table (OUT_DIR/table.txt)
# with the streaming and the offline word errors, final latency, and decode
# time over audio, and the sums over the set.
set -euo pipefail
# sox dithers with a new random seed every run when it cuts the bit depth
# (espeak-ng's 22 kHz to 16 bits, resampling, mixing): -R makes the same
# recordings every time, so that runs can be compared.
export SOX_OPTS=-R
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
out=${2:-$here/results/words}
shift 2 || true
for kv in "$@"; do export "$kv"; done
audio=${TARNOVOX_AUDIO_DIR:-$here/../../shared/audio}
cases="$out/cases"
mkdir -p "$cases"
if [ ! -f "$cases/.done" ]; then
  bash "$here/make-espeak-stream.sh" "$cases" > /dev/null
  sox "$audio/jfk.wav" "$cases/jfk.wav"
  cp "$here/refs/jfk.txt" "$cases/jfk.txt"
  sox "$audio/en-Wikipedia-Ignore_All_Rules.wav" "$cases/wikipedia.wav"
  for c in jfk espeak-stream espeak-continuous wikipedia; do
    rms=$(sox "$cases/$c.wav" -n stats 2>&1 | awk '/^RMS lev dB/ { print $4 }')
    for snr in 10 5; do
      # sox's white noise at vol 1 has an RMS of -10 dBFS
      vol=$(awk -v r="$rms" -v s="$snr" 'BEGIN { printf "%.6f", 10 ^ ((r - s + 10) / 20) }')
      secs=$(soxi -D "$cases/$c.wav")
      sox -R -n -r 16000 -c 1 -b 16 "$cases/n.wav" synth "$secs" whitenoise vol "$vol"
      sox -m -v 1 "$cases/$c.wav" -v 1 "$cases/n.wav" -r 16000 -c 1 -b 16 "$cases/$c-snr$snr.wav"
      [ -f "$cases/$c.txt" ] && cp "$cases/$c.txt" "$cases/$c-snr$snr.txt"
    done
  done
  rm -f "$cases/n.wav"
  touch "$cases/.done"
fi

export TARNOVOX_THREADS=2 TARNOVOX_LANGUAGE=en TARNOVOX_ENDPOINT_MS=300 \
       TARNOVOX_MAX_UTTERANCE_MS=10000 TARNOVOX_SPARSE_LIVE_MS=2500 \
       OMP_WAIT_POLICY=PASSIVE
slots=$(( $(nproc) / 2 > 1 ? $(nproc) / 2 : 1 ))
files=()
for c in jfk espeak-stream espeak-continuous wikipedia; do
  files+=("$c" "$c-snr10" "$c-snr5")
done

# The Wikipedia reference: the offline transcript of the clean file, which
# the clean run prints.
run_one() {
  local c=$1 slot=$2 ref=()
  if [ -f "$cases/$c.txt" ]; then ref=(--ref "$cases/$c.txt"); fi
  taskset -c "$((2 * slot)),$((2 * slot + 1))" "$build/bench/stream-eval" "${ref[@]}" \
    --json "$out/$c.json" "$cases/$c.wav" > "$out/$c.log" 2>&1 ||
    echo "run-words.sh: $c failed" >&2
}
run_one wikipedia 0
/usr/bin/python3 -c "
import json, sys
d = json.load(open(sys.argv[1]))
open(sys.argv[2], 'w').write(d['text']['offline_text'])" "$out/wikipedia.json" "$cases/wikipedia.txt"
cp "$cases/wikipedia.txt" "$cases/wikipedia-snr10.txt"
cp "$cases/wikipedia.txt" "$cases/wikipedia-snr5.txt"
i=0
for c in "${files[@]}"; do
  run_one "$c" $(( i % slots )) &
  i=$((i + 1))
  if (( i % slots == 0 )); then wait; fi
done
wait

/usr/bin/python3 - "$out" "${files[@]}" <<'EOF' | tee "$out/table.txt"
import json, os, sys
out, files = sys.argv[1], sys.argv[2:]
print(f"{'recording':22} {'stream':>7} {'offline':>7} {'errors':>6} {'offl.':>6} {'words':>5} "
      f"{'p50 ms':>6} {'p95 ms':>6} {'decode/audio':>12}")
se = oe = words = 0
for c in files:
    d = json.load(open(os.path.join(out, c + '.json')))
    s, o = d['text']['stream'], d['text']['offline']
    es = s['substitutions'] + s['deletions'] + s['insertions']
    eo = o['substitutions'] + o['deletions'] + o['insertions']
    se += es; oe += eo; words += s['ref_words']
    lat = d['latency']['final']
    print(f"{c:22} {s['wer_pct']:>6.1f}% {o['wer_pct']:>6.1f}% {es:>6} {eo:>6} {s['ref_words']:>5} "
          f"{lat['p50']:>6.0f} {lat['p95']:>6.0f} {d['cost']['decode_cost']:>12.2f}")
print(f"{'sum':22} {100.0 * se / words:>6.1f}% {100.0 * oe / words:>6.1f}% {se:>6} {oe:>6} {words:>5}")
EOF
