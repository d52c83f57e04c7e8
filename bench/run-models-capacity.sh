#!/usr/bin/env bash
# Real-time streams on one model that hold a final latency p95 of at most
# LIMIT_MS, model by model: streams-bench capacity (one process, N streams
# on one model, the hosts' settings, language en), each stream playing
# jfk.wav repeated to AUDIO_S seconds and 2 s of silence, under taskset.
# The search goes up its ramp until a step fails, then halves the gap
# between the last pass and the first failure while it is wider than a
# quarter of the pass.
#
#   run-models-capacity.sh BUILD_DIR OUT_DIR MODEL@CPUS@RAMP[@OPTION=VALUE,...] ...
#
# for instance tiny-q8_0@0,1@2,4,6,8 base.en-q8_0@0-9@5,10,15: the model
# ggml-MODEL.bin of MODEL_DIR (default /tmp/models), the taskset list, the
# stream counts to try first; after a fourth @, options of streams-bench
# capacity (--threads-per-decode=4,--slots=2), which name the files too. The searches run one after another; each
# writes OUT_DIR/capacity-MODEL-CPUS.{txt,json} (OUT_DIR defaults to
# results/models). AUDIO_S (55), LIMIT_MS (1000), BUDGET_S (600, a
# search's time bound) and VAD_MODEL (the Silero model, default
# ../models/ggml-silero-v6.2.0.bin) may be set. OMP_WAIT_POLICY=PASSIVE.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:?usage: run-models-capacity.sh BUILD_DIR OUT_DIR MODEL@CPUS@RAMP ...}
out=${2:?usage: run-models-capacity.sh BUILD_DIR OUT_DIR MODEL@CPUS@RAMP ...}
shift 2
model_dir=${MODEL_DIR:-/tmp/models}
vad=${VAD_MODEL:-$root/models/ggml-silero-v6.2.0.bin}
audio=${AUDIO_DIR:-$(cd "$root/.." && pwd)/shared/audio}
mkdir -p "$out"
export OMP_WAIT_POLICY=PASSIVE
for run in "$@"; do
  IFS=@ read -r model cpus ramp opts <<< "$run"
  name="capacity-$model-${cpus//,/_}"
  args=()
  if [ -n "$opts" ]; then
    IFS=, read -r -a words <<< "$opts"
    for w in "${words[@]}"; do args+=("${w%%=*}" "${w#*=}"); done
    suffix=${opts//--/}
    suffix=${suffix//=/}
    name="$name-${suffix//,/-}"
  fi
  echo "== $model on cores $cpus, ramp $ramp, $(date -u +%H:%M:%S)"
  taskset -c "$cpus" "$build/bench/streams-bench" capacity \
    --model "$model_dir/ggml-$model.bin" --vad-model "$vad" \
    --audio "$audio/jfk.wav" --ref "$here/refs/jfk.txt" \
    --audio-s "${AUDIO_S:-55}" --limit-ms "${LIMIT_MS:-1000}" --budget-s "${BUDGET_S:-600}" \
    --ramp "$ramp" "${args[@]}" --json "$out/$name.json" > "$out/$name.txt" 2>&1 ||
    echo "run-models-capacity: $run failed" >&2
  grep -E '^largest N|^not run' "$out/$name.txt" || tail -3 "$out/$name.txt"
done
