#!/usr/bin/env bash
# The speech gates on the signals of make-gate-cases.sh: every case through
# stream-eval with the energy gate and with the Silero gate, at the hosts'
# settings (endpoint 300 ms, 10 s utterances, sparse live decodes), language
# en, 2 threads. Speech cases run at real-time pace (their latencies are
# real), the 60 s cases without speech on the virtual clock (only their
# text and CPU count). Runs go side by side, each pinned to two cores of
# its own.
#
#   run-gate-cases.sh [BUILD_DIR] [OUT_DIR]
#
# CASES="jfk-quiet clicks ..." runs only those cases.
# Writes OUT_DIR/CASE.GATE.json and prints one table (also OUT_DIR/table.txt).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
out=${2:-$here/results/gate}
cases="$out/cases"
mkdir -p "$out"
bash "$here/make-gate-cases.sh" "$cases" > /dev/null 2>&1

export TARNOVOX_THREADS=2 TARNOVOX_LANGUAGE=en TARNOVOX_ENDPOINT_MS=300 \
       TARNOVOX_MAX_UTTERANCE_MS=10000 TARNOVOX_SPARSE_LIVE_MS=2500 \
       OMP_WAIT_POLICY=PASSIVE
ncpu=$(nproc)
slots=$(( ncpu / 2 > 1 ? ncpu / 2 : 1 ))

jobs=()
for wav in "$cases"/*.wav; do
  c=$(basename "$wav" .wav)
  if [ -n "${CASES:-}" ] && [[ " $CASES " != *" $c "* ]]; then continue; fi
  for gate in energy silero; do jobs+=("$c $gate"); done
done

run_one() {
  local c=$1 gate=$2 slot=$3 pace=()
  [ -s "$cases/$c.txt" ] || pace=(--virtual)
  local ref=()
  [ -s "$cases/$c.txt" ] && ref=(--ref "$cases/$c.txt")
  taskset -c "$((2 * slot)),$((2 * slot + 1))" "$build/bench/stream-eval" "${pace[@]}" \
    "${ref[@]}" --gate "$gate" --json "$out/$c.$gate.json" "$cases/$c.wav" \
    > "$out/$c.$gate.log" 2>&1 || echo "run-gate-cases.sh: $c $gate failed" >&2
}

i=0
for j in "${jobs[@]}"; do
  slot=$(( i % slots ))
  run_one $j "$slot" &
  i=$((i + 1))
  if (( i % slots == 0 )); then wait; fi
done
wait

/usr/bin/python3 - "$out" "$cases" <<'EOF' | tee "$out/table.txt"
import json, os, sys
out, cases = sys.argv[1], sys.argv[2]
names = sorted({f.split('.')[0] for f in os.listdir(out) if f.endswith('.json')},
               key=lambda c: (not os.path.getsize(os.path.join(cases, c + '.txt')), c))
print(f"{'case':14} {'gate':7} {'words':>9} {'offline':>8} {'finals':>6} "
      f"{'p50 ms':>7} {'p95 ms':>7} {'CPU s/min':>9}  text")
for c in names:
    for gate in ('energy', 'silero'):
        p = os.path.join(out, f"{c}.{gate}.json")
        if not os.path.exists(p):
            continue
        d = json.load(open(p))
        text = d['text']['stream_text'].strip()
        speech = os.path.getsize(os.path.join(cases, c + '.txt')) > 0
        if speech:
            words = f"{d['text']['stream']['wer_pct']:.0f}% WER"
            offline = f"{d['text']['offline']['wer_pct']:.0f}%"
        else:
            words = f"{len(text.split())} made up"
            offline = "-"
        lat = d['latency']['final']
        cpu = d['cost']['stream_cpu_s'] * 60000.0 / max(d['file_ms'], 1)
        print(f"{c:14} {gate:7} {words:>9} {offline:>8} {lat['n']:>6} "
              f"{lat['p50']:>7.0f} {lat['p95']:>7.0f} {cpu:>9.1f}  {text[:60]}")
EOF
