#!/usr/bin/env bash
# cost-bench over jfk.wav and the Wikipedia recording, one model per pair
# of cores side by side, 2 threads, the hosts' settings (language en).
#
#   run-cost.sh [BUILD_DIR] [OUT_DIR] [VAR=VALUE ...]
#
#   MODELS="A B ..."  model names, files MODEL_DIR/ggml-NAME.bin
#                     (default: tiny.en-q8_0 base.en-q8_0)
#   MODEL_DIR=DIR     (default ../models)
#   FIRST_CORE=C      model i runs on cores C+2i and C+2i+1 (default 0)
# Any other VAR=VALUE (TARNOVOX_TOKENS_PER_SECOND=8, ...) goes into every
# run's environment. Writes OUT_DIR/NAME.txt and OUT_DIR/NAME.json.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
out=${2:-$here/results/cost}
shift 2 || true
models="tiny.en-q8_0 base.en-q8_0" model_dir=$here/../models first_core=0
for kv in "$@"; do
  case $kv in
    MODELS=*) models=${kv#MODELS=} ;;
    MODEL_DIR=*) model_dir=${kv#MODEL_DIR=} ;;
    FIRST_CORE=*) first_core=${kv#FIRST_CORE=} ;;
    *) export "$kv" ;;
  esac
done
audio=${TARNOVOX_AUDIO_DIR:-$here/../../shared/audio}
export OMP_WAIT_POLICY=PASSIVE
mkdir -p "$out"
echo "run-cost: $(date -u +%Y-%m-%dT%H:%M:%SZ), load average $(cut -d' ' -f1-3 /proc/loadavg)" \
  | tee "$out/sitting.txt"
env | grep '^TARNOVOX_' | sort | tee -a "$out/sitting.txt" || true
core=$first_core
for m in $models; do
  taskset -c "$core,$((core + 1))" "$build/bench/cost-bench" --model "$model_dir/ggml-$m.bin" \
    --threads 2 --ref jfk.wav="$here/refs/jfk.txt" \
    --ref en-Wikipedia-Ignore_All_Rules.wav="$here/refs/wikipedia.txt" \
    --json "$out/$m.json" "$audio/jfk.wav" "$audio/en-Wikipedia-Ignore_All_Rules.wav" \
    > "$out/$m.txt" 2>&1 &
  core=$((core + 2))
done
wait
cat "$out"/*.txt
