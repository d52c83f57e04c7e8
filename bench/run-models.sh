#!/usr/bin/env bash
# The word set of run-words.sh (12 files, clean and in noise) through every
# model, at real-time pace with the hosts' settings (the stream objects'
# defaults: beam 5 and fallback for finals, endpoint 300 ms, utterance
# bound 10 s, sparse live decodes past 2.5 s), language en, 2 threads, each
# run pinned to a pair of cores. Runs of different models share the pairs:
# each pair takes the next (model, file) run when its own ends, the longest
# first, never two runs on one pair. Before them, model-load times
# tarnovox_model_load of every model on the first pair alone.
#
#   run-models.sh [BUILD_DIR] [OUT_DIR] [VAR=VALUE ...]
#
# BUILD_DIR needs bench/stream-eval and bench/model-load (default
# ../build); OUT_DIR defaults to results/models. Settings, as VAR=VALUE
# words or in the environment:
#   MODEL_DIR=DIR     the model files ggml-NAME.bin (default /tmp/models)
#   MODELS="A B ..."  the names (default: tiny, tiny.en, base, base.en,
#                     small, small.en, each f16, q8_0 and q5_1)
#   CLEAN_ONLY="A ..." of those, the ones that play only the 4 clean files
#   PAIRS=N           pairs of cores (5), from FIRST_CORE (0): N runs at once
#   RUNS=DIR          each model's runs, RUNS/NAME/ (default OUT_DIR/runs)
#   CASES=DIR         the recordings (default $TMPDIR/tarnovox-word-cases)
#   VAD_MODEL=FILE    the Silero model, when MODEL_DIR has none beside the
#                     models (default ../models/ggml-silero-v6.2.0.bin)
#   KEEP=1            keep the runs RUNS already holds (a model's file with
#                     a JSON is not run again)
# Any other VAR=VALUE (TARNOVOX_BEAM=0, ...) goes into every run's
# environment over the hosts' settings.
#
# Writes OUT_DIR/load.{txt,json} (model-load), each model's
# RUNS/NAME/table.txt (run-words.sh's table), and OUT_DIR/table.{txt,json}
# and OUT_DIR/errors-vs-cost.svg (models-table.py). The start, the end and
# the load average are printed: the figures are the machine's.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build}
out=${2:-$here/results/models}
shift 2 || true
extra=()
for kv in "$@"; do
  case $kv in
    MODEL_DIR=*|MODELS=*|CLEAN_ONLY=*|PAIRS=*|FIRST_CORE=*|RUNS=*|CASES=*|VAD_MODEL=*|KEEP=*)
      export "$kv" ;;
    *) extra+=("$kv") ;;
  esac
done
model_dir=${MODEL_DIR:-/tmp/models}
models=${MODELS:-}
if [ -z "$models" ]; then
  for s in tiny tiny.en base base.en small small.en; do
    models+=" $s $s-q8_0 $s-q5_1"
  done
fi
read -r -a models <<< "$models"
clean_only=" ${CLEAN_ONLY:-} "
pairs=${PAIRS:-5}
first_core=${FIRST_CORE:-0}
runs=${RUNS:-$out/runs}
cases=${CASES:-${TMPDIR:-/tmp}/tarnovox-word-cases}
vad=${VAD_MODEL:-$root/models/ggml-silero-v6.2.0.bin}
mkdir -p "$out" "$runs" "$cases"

stamp() {
  echo "run-models: $1 $(date -u +%Y-%m-%dT%H:%M:%SZ), nproc $(nproc)," \
       "load average $(cut -d' ' -f1-3 /proc/loadavg)"
}
stamp start
began=$SECONDS

# The hosts' settings, as the stream objects have them by default, where
# the default stream that stream-eval plays differs (greedy finals, the
# energy gate's older level); run-words.sh sets the endpoint, the bound
# and the sparse live decodes.
hosts=(TARNOVOX_BEAM=5 TARNOVOX_FALLBACK=1 TARNOVOX_ENERGY_THRESHOLD=0.001)
export OMP_WAIT_POLICY=PASSIVE
[ -f "$model_dir/ggml-silero-v6.2.0.bin" ] || export TARNOVOX_VAD_MODEL="$vad"

paths=()
for m in "${models[@]}"; do
  [ -f "$model_dir/ggml-$m.bin" ] || { echo "run-models: no $model_dir/ggml-$m.bin" >&2; exit 1; }
  paths+=("$model_dir/ggml-$m.bin")
done
echo "model-load on cores $first_core,$((first_core + 1)), 5 loads of each model"
TARNOVOX_THREADS=2 taskset -c "$first_core,$((first_core + 1))" "$build/bench/model-load" \
  --loads 5 --json "$out/load.json" "${paths[@]}" | tee "$out/load.txt"

# The recordings and their references, once, before the runs share them.
scratch=$(mktemp -d)
bash "$here/run-words.sh" "$build" "$scratch" CASES="$cases" FILES=none > /dev/null
rm -rf "$scratch"

# The runs, longest first: a file's audio time, more for a larger model
# (its offline baseline takes longer).
jobs=$(mktemp)
for m in "${models[@]}"; do
  files=(jfk espeak-stream espeak-continuous wikipedia)
  if [[ $clean_only != *" $m "* ]]; then
    files+=(jfk-snr10 jfk-snr5 espeak-stream-snr10 espeak-stream-snr5
            espeak-continuous-snr10 espeak-continuous-snr5 wikipedia-snr10 wikipedia-snr5)
  fi
  case $m in small*) w=1.4 ;; base*) w=1.1 ;; *) w=1.05 ;; esac
  for f in "${files[@]}"; do
    if [ "${KEEP:-0}" = 1 ] && [ -f "$runs/$m/$f.json" ]; then continue; fi
    secs=$(soxi -D "$cases/$f.wav")
    echo "$(awk -v s="$secs" -v w="$w" 'BEGIN { printf "%.1f", (s + 2) * w }') $m $f"
  done
done | sort -k1,1nr > "$jobs"
echo "$(wc -l < "$jobs") runs on $pairs pairs of cores from $first_core"

next=$(mktemp)
echo 1 > "$next"
worker() {
  local pair=$1 i line m f
  while :; do
    i=$(flock "$next" bash -c 'i=$(cat "$0"); echo $((i + 1)) > "$0"; echo "$i"' "$next")
    line=$(sed -n "${i}p" "$jobs")
    [ -n "$line" ] || break
    read -r _ m f <<< "$line"
    mkdir -p "$runs/$m"
    local t0=$SECONDS
    bash "$here/run-words.sh" "$build" "$runs/$m" MODEL="$model_dir/ggml-$m.bin" \
      SLOTS=1 FIRST_CORE=$((first_core + 2 * pair)) CASES="$cases" FILES="$f" \
      "${hosts[@]}" "${extra[@]}" > /dev/null
    echo "  $(date -u +%H:%M:%S) pair $pair: $m $f, $((SECONDS - t0)) s"
  done
}
for (( p = 0; p < pairs; p++ )); do worker "$p" & done
wait
rm -f "$next" "$jobs"

for m in "${models[@]}"; do
  bash "$here/run-words.sh" "$build" "$runs/$m" TABLE_ONLY=1 > /dev/null
done
echo
{
  echo "run-models: ${#models[@]} models, the hosts' settings ${hosts[*]} ${extra[*]}," \
       "language en, 2 threads, real-time pace, one run on each of $pairs pairs of cores"
  /usr/bin/python3 "$here/models-table.py" "$runs" "$out/load.json" "$out" "${models[@]}" > /dev/null
  cat "$out/table.txt"
} | tee "$out/table.head.txt"
mv "$out/table.head.txt" "$out/table.txt"
stamp "end, $((SECONDS - began)) s"
