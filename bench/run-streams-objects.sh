#!/usr/bin/env bash
# Figures of the model and stream objects against the seven calls, into
# bench/results/objects/:
#   memory        1, 4 and 16 streams on one model in one process, and 16
#                 processes with one default stream each, each stream having
#                 decoded jfk.wav (memory.{txt,json});
#   create        tarnovox_stream_create on a loaded model against a whole
#                 tarnovox_start, gates silero and energy (create.*);
#   capacity      real-time streams at once until a stream's final p95
#                 passes 1000 ms: one process with N streams, and N
#                 processes, on all cores and under taskset -c 0,1
#                 (capacity-{all,2cores}-{model,seven-calls}.*);
#   before-after  the three single-stream runs of run-figures.sh
#                 (--no-sweep --no-micro) with an earlier build's stream-eval,
#                 then with this one's (before-after.txt, before/, after/).
#
#   bench/run-streams-objects.sh [memory] [create] [capacity] [before-after]
#
# No argument runs all four (about 25 minutes on 15 cores). BUILD_DIR
# (default build-bench) and AUDIO_DIR (default ../shared/audio) may be set,
# and CAPACITY_CPUS ("all 2cores") and CAPACITY_WAYS ("model seven-calls")
# to run some of the capacity runs again;
# BEFORE_EVAL names the earlier stream-eval, without it before-after is
# skipped. An earlier build, for instance:
#   git worktree add ../before 0e3d471
#   cmake -S ../before -B ../build-before -DTARNOVOX_MODEL_DIR=$PWD/models
#   cmake --build ../build-before -j8 --target stream-eval
#   BEFORE_EVAL=../build-before/bench/stream-eval bench/run-streams-objects.sh before-after
#
# The multi-stream runs have OMP_WAIT_POLICY=PASSIVE: OpenMP threads that
# spin while they wait take the cores the other streams' decodes need. The
# single-stream runs have it unset, as run-figures.sh runs them. The date,
# nproc and the load average are printed with every figure: they are the
# machine's, and whatever else runs on it shows in them.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build-bench}
audio=${AUDIO_DIR:-$(cd "$root/.." && pwd)/shared/audio}
out=$here/results/objects
parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(memory create capacity before-after)
for p in "${parts[@]}"; do
  case $p in
    memory|create|capacity|before-after) ;;
    *) echo "usage: run-streams-objects.sh [memory] [create] [capacity] [before-after]" >&2; exit 2 ;;
  esac
done
wants() { local p; for p in "${parts[@]}"; do [ "$p" = "$1" ] && return 0; done; return 1; }

stamp() {
  echo "run-streams-objects: $1 $(date -u +%Y-%m-%dT%H:%M:%SZ), nproc $(nproc)," \
       "load average $(cut -d' ' -f1-3 /proc/loadavg)"
}

stamp "start"
began=$SECONDS
mkdir -p "$build" "$out"
cmake -S "$root" -B "$build" -DTARNOVOX_AUDIO_DIR="$audio" > "$build/objects-configure.log" 2>&1 ||
  { cat "$build/objects-configure.log"; exit 1; }
cmake --build "$build" -j8 --target streams-bench stream-eval > /dev/null
bench=$build/bench/streams-bench

multi() { OMP_WAIT_POLICY=PASSIVE "$@"; }

if wants memory; then
  echo
  multi "$bench" memory --streams 1,4,16 --old-streams 16 --json "$out/memory.json" |
    tee "$out/memory.txt"
fi

if wants create; then
  echo
  multi "$bench" create --count 20 --json "$out/create.json" | tee "$out/create.txt"
fi

if wants capacity; then
  # jfk.wav three times over (33 s) and 2 s of silence per stream; the
  # ramp goes up until a step fails, then halves the gap.
  for cpus in ${CAPACITY_CPUS:-all 2cores}; do
    pin=()
    [ "$cpus" = 2cores ] && pin=(taskset -c 0,1)
    for way in ${CAPACITY_WAYS:-model seven-calls}; do
      flag=()
      [ "$way" = seven-calls ] && flag=(--old)
      echo
      multi "${pin[@]}" "$bench" capacity "${flag[@]}" --audio-s 33 --limit-ms 1000 \
        --budget-s 420 --json "$out/capacity-$cpus-$way.json" |
        tee "$out/capacity-$cpus-$way.txt"
    done
  done
fi

if wants before-after; then
  if [ -z "${BEFORE_EVAL:-}" ]; then
    echo "run-streams-objects: BEFORE_EVAL unset, before-after skipped" >&2
  else
    . "$here/defaults.sh"
    espeak_dir=$build/bench/espeak
    [ -f "$espeak_dir/espeak-stream.wav" ] || "$here/make-espeak-stream.sh" "$espeak_dir"
    play() {  # EVAL DIR NAME WAV [REF]
      local bin=$1 dir=$2 name=$3 wav=$4 ref=${5:-}
      local args=("$wav" --json "$dir/$name.json" --plot "$dir/$name.svg")
      [ -n "$ref" ] && args+=(--ref "$ref")
      env -u OMP_WAIT_POLICY "$bin" "${args[@]}" > "$dir/$name.txt"
    }
    for side in before after; do
      bin=$build/bench/stream-eval
      [ "$side" = before ] && bin=$BEFORE_EVAL
      dir=$out/$side
      mkdir -p "$dir"
      echo
      stamp "$side ($bin)"
      play "$bin" "$dir" jfk "$audio/jfk.wav" "$here/refs/jfk.txt"
      play "$bin" "$dir" wikipedia "$audio/en-Wikipedia-Ignore_All_Rules.wav"
      play "$bin" "$dir" espeak-stream "$espeak_dir/espeak-stream.wav" "$espeak_dir/espeak-stream.txt"
      "$bin" --summarize "$dir/jfk.json" "$dir/wikipedia.json" "$dir/espeak-stream.json" \
        --json "$dir/figures.json" > "$dir/figures.txt"
      cat "$dir/figures.txt"
    done
    echo
    /usr/bin/python3 - "$out/before" "$out/after" > "$out/before-after.txt" <<'EOF'
import json, sys
before, after = sys.argv[1], sys.argv[2]
rows = [("jfk.wav", "jfk"), ("Wikipedia", "wikipedia"), ("espeak stream", "espeak-stream")]
def get(d, path):
    for k in path.split("/"):
        d = d[k]
    return d
print("Single stream, default settings, TARNOVOX_THREADS=2, TARNOVOX_LANGUAGE=en, real-time pace;")
print("before then after, one after the other. WER in % (Wikipedia against the offline decode);")
print("final latency in ms, measured by the harness.")
print(f"{'recording':<15} {'finals':>11} {'WER':>15} {'offline WER':>15} {'p50':>13} {'p95':>13} {'decode/audio':>13}")
for label, name in rows:
    b = json.load(open(f"{before}/{name}.json"))
    a = json.load(open(f"{after}/{name}.json"))
    pair = lambda path, fmt: f"{fmt.format(get(b, path))} -> {fmt.format(get(a, path))}"
    print(f"{label:<15} {pair('latency/final/n', '{:d}'):>11} {pair('text/stream/wer_pct', '{:.2f}'):>15}"
          f" {pair('text/offline/wer_pct', '{:.2f}'):>15} {pair('latency/final/p50', '{:.0f}'):>13}"
          f" {pair('latency/final/p95', '{:.0f}'):>13} {pair('cost/decode_cost', '{:.2f}'):>13}")
for label, name in rows:
    b = json.load(open(f"{before}/{name}.json"))
    a = json.load(open(f"{after}/{name}.json"))
    same = get(b, "text/stream_text") == get(a, "text/stream_text")
    print(f"{label}: final texts {'identical' if same else 'differ'}")
EOF
    cat "$out/before-after.txt"
  fi
fi

echo
stamp "end, $((SECONDS - began)) s"
