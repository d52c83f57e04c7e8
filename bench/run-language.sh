#!/usr/bin/env bash
# Language auto against a fixed language: jfk.wav, the read passage of
# make-gate-cases.sh and two espeak-ng passages, German and French, each
# through stream-eval at real-time pace with the hosts' settings and the
# Silero gate, 2 threads, once with the language given and once with auto;
# one run at a time, pinned to two cores.
#
#   run-language.sh [BUILD_DIR] [OUT_DIR] [VAR=VALUE ...]
#
# The VAR=VALUE words:
#   MODEL=FILE    the model, stream-eval's --model (default: stream-eval's);
#                 the Silero model is looked for beside it
#   CORES=A,B     the cores of every run (default 0,1)
#   TRANSLATE=1   also the German and French passages with translate on
#                 (TARNOVOX_TRANSLATE=1), language given and auto, scored
#                 by the English words of their meaning found in the text
#   CASES=DIR     where the recordings are made (default OUT_DIR/cases)
# any other one goes into the environment of every run.
#
# Prints one table (also OUT_DIR/table.txt): decodes, mean decode time,
# final latency, peak RSS, and the words against the reference; with
# TRANSLATE=1 a second one (OUT_DIR/translate.txt).
set -euo pipefail
# sox dithers with a new random seed every run when it cuts the bit depth
# (espeak-ng's 22 kHz to 16 bits, resampling, mixing): -R makes the same
# recordings every time, so that runs can be compared.
export SOX_OPTS=-R
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
out=${2:-$here/results/language}
shift 2 || true
model_arg=() cores=0,1 translate=0 cases=''
for kv in "$@"; do
  case $kv in
    MODEL=*) model_arg=(--model "${kv#MODEL=}") ;;
    CORES=*) cores=${kv#CORES=} ;;
    TRANSLATE=*) translate=${kv#TRANSLATE=} ;;
    CASES=*) cases=${kv#CASES=} ;;
    *) export "$kv" ;;
  esac
done
cases=${cases:-$out/cases}
mkdir -p "$out" "$cases"
# Several runs of this script may share CASES: one makes them at a time.
exec 9> "$cases/.lock"
flock 9
bash "$here/make-gate-cases.sh" "$cases" > /dev/null 2>&1
fmt=(-r 16000 -c 1 -b 16)
sox -n "${fmt[@]}" "$cases/gap.wav" trim 0 0.8
passage() {  # passage NAME VOICE SENTENCE...
  local name=$1 voice=$2 parts=() i=0
  shift 2
  : > "$cases/$name.txt"
  for s in "$@"; do
    espeak-ng -v "$voice" -s 150 -w "$cases/$name.$i.raw.wav" "$s"
    sox "$cases/$name.$i.raw.wav" "${fmt[@]}" "$cases/$name.$i.wav"
    parts+=("$cases/$name.$i.wav" "$cases/gap.wav")
    printf '%s ' "$s" >> "$cases/$name.txt"
    i=$((i + 1))
  done
  sox "$cases/gap.wav" "${parts[@]}" "$cases/$name.wav"
  rm -f "$cases/$name".*.wav
}
passage german de "Der Zug nach Berlin fährt heute eine Stunde später ab." \
  "Wir warten im Bahnhof und trinken einen Kaffee." \
  "Morgen besuchen wir das Museum in der Stadt."
passage french fr "Le train pour Paris part avec une heure de retard." \
  "Nous attendons à la gare et buvons un café." \
  "Demain nous visitons le musée de la ville."
flock -u 9
exec 9>&-

export TARNOVOX_THREADS=2 TARNOVOX_ENDPOINT_MS=300 TARNOVOX_MAX_UTTERANCE_MS=10000 \
       TARNOVOX_SPARSE_LIVE_MS=2500 OMP_WAIT_POLICY=PASSIVE
for c in jfk-clean:en read-clean:en german:de french:fr; do
  name=${c%%:*}
  for lang in "${c##*:}" auto; do
    TARNOVOX_LANGUAGE=$lang taskset -c "$cores" "$build/bench/stream-eval" "${model_arg[@]}" \
      --gate silero --ref "$cases/$name.txt" --json "$out/$name.$lang.json" "$cases/$name.wav" \
      > "$out/$name.$lang.log" 2>&1 || echo "run-language.sh: $name $lang failed" >&2
  done
done
if [ "$translate" = 1 ]; then
  for c in german:de french:fr; do
    name=${c%%:*}
    for lang in "${c##*:}" auto; do
      TARNOVOX_TRANSLATE=1 TARNOVOX_LANGUAGE=$lang taskset -c "$cores" "$build/bench/stream-eval" \
        "${model_arg[@]}" --gate silero --ref "$cases/$name.txt" \
        --json "$out/translate-$name.$lang.json" "$cases/$name.wav" \
        > "$out/translate-$name.$lang.log" 2>&1 ||
        echo "run-language.sh: translate $name $lang failed" >&2
    done
  done
fi

/usr/bin/python3 - "$out" <<'EOF' | tee "$out/table.txt"
import json, os, sys
out = sys.argv[1]
print(f"{'recording':11} {'language':8} {'decodes':>7} {'decode ms':>9} {'p50 ms':>6} "
      f"{'p95 ms':>6} {'RSS MiB':>7} {'WER':>5}  text")
for name in ('jfk-clean', 'read-clean', 'german', 'french'):
    for f in sorted(x for x in os.listdir(out) if x.startswith(name + '.') and x.endswith('.json')):
        d = json.load(open(os.path.join(out, f)))
        lang = f.split('.')[1]
        c, lat = d['cost'], d['latency']['final']
        print(f"{name:11} {lang:8} {c['decodes']:>7} {c['decode_avg_ms']:>9} {lat['p50']:>6.0f} "
              f"{lat['p95']:>6.0f} {c['peak_rss_kib'] / 1024:>7.0f} "
              f"{d['text']['stream']['wer_pct']:>4.0f}%  {d['text']['stream_text'][:50]}")
EOF
[ "$translate" = 1 ] || exit 0
# The English words of each passage's meaning, each with the forms that
# count for it; a word counts once when any of its forms is in the finals.
/usr/bin/python3 - "$out" <<'EOF' | tee "$out/translate.txt"
import json, os, re, sys
out = sys.argv[1]
expected = {
    'german': [('train',), ('berlin',), ('hour',), ('later', 'late', 'delayed', 'delay'),
               ('today',), ('wait', 'waiting', 'waited'), ('station',), ('drink', 'drinking'),
               ('coffee',), ('tomorrow',), ('visit', 'visiting'), ('museum',),
               ('city', 'town')],
    'french': [('train',), ('paris',), ('hour',), ('late', 'delay', 'delayed', 'later'),
               ('wait', 'waiting', 'waited'), ('station',), ('drink', 'drinking'),
               ('coffee',), ('tomorrow',), ('visit', 'visiting'), ('museum',),
               ('city', 'town')],
}
print(f"{'recording':9} {'language':8} {'English':>7} {'p50 ms':>6} {'p95 ms':>6}  text")
for name in ('german', 'french'):
    for lang in (('de' if name == 'german' else 'fr'), 'auto'):
        path = os.path.join(out, f"translate-{name}.{lang}.json")
        if not os.path.exists(path):
            continue
        d = json.load(open(path))
        text = d['text']['stream_text']
        words = set(re.sub(r"[^a-z0-9]+", " ", text.lower().replace("'", "")).split())
        found = sum(1 for forms in expected[name] if any(f in words for f in forms))
        lat = d['latency']['final']
        print(f"{name:9} {lang:8} {found:>3}/{len(expected[name]):<3} {lat['p50']:>6.0f} "
              f"{lat['p95']:>6.0f}  {text}")
print("English: the words of the passage's meaning found in the finals (any of their forms)")
EOF
