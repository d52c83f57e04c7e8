#!/usr/bin/env bash
# The words of the finals against fixed references, clean and in noise:
# jfk.wav, the espeak stream with pauses and continuous, and the Wikipedia
# recording, each also with white noise mixed in at 10 dB and 5 dB SNR
# (sox -R: the same noise every run). Every file goes through stream-eval
# at real-time pace with the hosts' settings, language en, 2 threads, runs
# side by side on two cores each.
#
#   run-words.sh [BUILD_DIR] [OUT_DIR] [VAR=VALUE ...]
#
# The VAR=VALUE words are put in the environment of every run (for
# instance TARNOVOX_BEAM=5), except these, which the script reads itself:
#   MODEL=FILE      the model, stream-eval's --model (default: stream-eval's)
#   SLOTS=N         runs at once (default nproc / 2)
#   FIRST_CORE=C    slot i runs on cores C+2i and C+2i+1 (default 0)
#   FILES="A B ..." only these of the 12 (names as in the table)
#   CASES=DIR       where the recordings are made and kept (OUT_DIR/cases)
#   TABLE_ONLY=1    no runs: the table of the JSON files OUT_DIR already has
# References: jfk's, the espeak texts, and refs/wikipedia.txt for the
# Wikipedia recording (refs/README). Without that file the clean Wikipedia
# run's offline transcript is the reference of all three of its files, as
# before it existed: then the Wikipedia errors are against the same model
# and do not compare across models. Prints one table (OUT_DIR/table.txt)
# with the streaming and the offline word errors, final latency, and
# decode time over audio, and the sums over the set.
set -euo pipefail
# sox dithers with a new random seed every run when it cuts the bit depth
# (espeak-ng's 22 kHz to 16 bits, resampling, mixing): -R makes the same
# recordings every time, so that runs can be compared.
export SOX_OPTS=-R
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
out=${2:-$here/results/words}
shift 2 || true
model='' slots=$(( $(nproc) / 2 > 1 ? $(nproc) / 2 : 1 )) first_core=0 only='' cases='' table_only=0
for kv in "$@"; do
  case $kv in
    MODEL=*) model=${kv#MODEL=} ;;
    SLOTS=*) slots=${kv#SLOTS=} ;;
    FIRST_CORE=*) first_core=${kv#FIRST_CORE=} ;;
    FILES=*) only=${kv#FILES=} ;;
    CASES=*) cases=${kv#CASES=} ;;
    TABLE_ONLY=*) table_only=${kv#TABLE_ONLY=} ;;
    *) export "$kv" ;;
  esac
done
audio=${TARNOVOX_AUDIO_DIR:-$here/../../shared/audio}
cases=${cases:-$out/cases}
mkdir -p "$out"
files=()
for c in jfk espeak-stream espeak-continuous wikipedia; do
  for f in "$c" "$c-snr10" "$c-snr5"; do
    if [ -z "$only" ] || [[ " $only " == *" $f "* ]]; then files+=("$f"); fi
  done
done

if [ "$table_only" != 1 ]; then
  mkdir -p "$cases"
  # Several runs of this script may share CASES: the first makes them.
  exec 9> "$cases/.lock"
  flock 9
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
  flock -u 9
  exec 9>&-

  export TARNOVOX_THREADS=2 TARNOVOX_LANGUAGE=en TARNOVOX_ENDPOINT_MS=300 \
         TARNOVOX_MAX_UTTERANCE_MS=10000 TARNOVOX_SPARSE_LIVE_MS=2500 \
         OMP_WAIT_POLICY=PASSIVE
  model_arg=()
  [ -n "$model" ] && model_arg=(--model "$model")

  # The Wikipedia reference: refs/wikipedia.txt, else the offline transcript
  # of the clean file, which the clean run prints (then it runs first).
  wiki_ref=()
  if [ -f "$here/refs/wikipedia.txt" ]; then
    wiki_ref=(--ref "$here/refs/wikipedia.txt")
  fi
  run_one() {
    local c=$1 slot=$2 ref=()
    if [[ $c == wikipedia* ]]; then
      if [ ${#wiki_ref[@]} -gt 0 ]; then ref=("${wiki_ref[@]}"); else ref=(--ref "$out/wikipedia.ref.txt"); fi
    elif [ -f "$cases/$c.txt" ]; then
      ref=(--ref "$cases/$c.txt")
    fi
    taskset -c "$((first_core + 2 * slot)),$((first_core + 2 * slot + 1))" \
      "$build/bench/stream-eval" "${model_arg[@]}" "${ref[@]}" \
      --json "$out/$c.json" "$cases/$c.wav" > "$out/$c.log" 2>&1 ||
      echo "run-words.sh: $c failed" >&2
  }
  queue=("${files[@]}")
  if [ ${#wiki_ref[@]} -eq 0 ] && [[ " ${files[*]} " == *" wikipedia"* ]]; then
    # Without the fixed reference the clean Wikipedia run comes first, alone
    # in its slot, and its offline text becomes the others' reference.
    taskset -c "$first_core,$((first_core + 1))" "$build/bench/stream-eval" "${model_arg[@]}" \
      --json "$out/wikipedia.json" "$cases/wikipedia.wav" > "$out/wikipedia.log" 2>&1 ||
      echo "run-words.sh: wikipedia failed" >&2
    /usr/bin/python3 -c "
import json, sys
d = json.load(open(sys.argv[1]))
open(sys.argv[2], 'w').write(d['text']['offline_text'])" "$out/wikipedia.json" "$out/wikipedia.ref.txt"
    queue=()
    for c in "${files[@]}"; do [ "$c" = wikipedia ] || queue+=("$c"); done
  fi
  # Each slot takes the next file when its run ends, so a long file does
  # not hold the other slots.
  next=$(mktemp)
  echo 0 > "$next"
  worker() {
    local slot=$1 i
    while :; do
      i=$(flock "$next" bash -c 'i=$(cat "$0"); echo $((i + 1)) > "$0"; echo "$i"' "$next")
      (( i < ${#queue[@]} )) || break
      run_one "${queue[$i]}" "$slot"
    done
  }
  for (( s = 0; s < slots; s++ )); do worker "$s" & done
  wait
  rm -f "$next"
fi

/usr/bin/python3 - "$out" "${files[@]}" <<'PY' | tee "$out/table.txt"
import json, os, sys
out, files = sys.argv[1], sys.argv[2:]
print(f"{'recording':22} {'stream':>7} {'offline':>7} {'errors':>6} {'offl.':>6} {'words':>5} "
      f"{'p50 ms':>6} {'p95 ms':>6} {'decode/audio':>12}")
se = oe = words = 0
model = None
for c in files:
    path = os.path.join(out, c + '.json')
    if not os.path.exists(path):
        print(f"{c:22} (no run)")
        continue
    d = json.load(open(path))
    model = d.get('model')
    s, o = d['text']['stream'], d['text']['offline']
    es = s['substitutions'] + s['deletions'] + s['insertions']
    eo = o['substitutions'] + o['deletions'] + o['insertions']
    se += es; oe += eo; words += s['ref_words']
    lat = d['latency']['final']
    print(f"{c:22} {s['wer_pct']:>6.1f}% {o['wer_pct']:>6.1f}% {es:>6} {eo:>6} {s['ref_words']:>5} "
          f"{lat['p50']:>6.0f} {lat['p95']:>6.0f} {d['cost']['decode_cost']:>12.2f}")
if words:
    print(f"{'sum':22} {100.0 * se / words:>6.1f}% {100.0 * oe / words:>6.1f}% {se:>6} {oe:>6} {words:>5}")
if model:
    print(f"model {model}")
PY
