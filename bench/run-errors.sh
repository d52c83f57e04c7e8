#!/usr/bin/env bash
# Where each model's stream errors come from: run-words.sh's 12 files
# through each model in turn (one sitting), then stream-errors.py over the
# runs.
#
#   run-errors.sh [BUILD_DIR] [OUT_DIR] [VAR=VALUE ...]
#
# Settings, as VAR=VALUE words:
#   MODELS="A B ..."  model names, files MODEL_DIR/ggml-NAME.bin
#                     (default: tiny.en-q8_0 base.en-q8_0 small.en-q8_0)
#   MODEL_DIR=DIR     (default ../models)
#   SLOTS=N, FIRST_CORE=C, CASES=DIR   passed to run-words.sh (3, 0,
#                     OUT_DIR/cases)
#   TABLE_ONLY=1      no runs: the tables of the runs OUT_DIR already has
# Any other VAR=VALUE goes to run-words.sh (and so to every run's
# environment). Writes OUT_DIR/runs/NAME/ (run-words.sh's JSON files and
# table), OUT_DIR/table.txt (the classes, one table a model),
# OUT_DIR/details.txt (every error with its class) and OUT_DIR/errors.json.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
out=${2:-$here/results/errors}
shift 2 || true
models="tiny.en-q8_0 base.en-q8_0 small.en-q8_0" model_dir=$here/../models
slots=3 first_core=0 cases='' table_only=0 extra=()
for kv in "$@"; do
  case $kv in
    MODELS=*) models=${kv#MODELS=} ;;
    MODEL_DIR=*) model_dir=${kv#MODEL_DIR=} ;;
    SLOTS=*) slots=${kv#SLOTS=} ;;
    FIRST_CORE=*) first_core=${kv#FIRST_CORE=} ;;
    CASES=*) cases=${kv#CASES=} ;;
    TABLE_ONLY=*) table_only=${kv#TABLE_ONLY=} ;;
    *) extra+=("$kv") ;;
  esac
done
cases=${cases:-$out/cases}
mkdir -p "$out/runs"
if [ "$table_only" != 1 ]; then
  echo "start $(date -u +%FT%TZ) nproc $(nproc) load $(cut -d' ' -f1-3 /proc/loadavg)"
  for m in $models; do
    bash "$here/run-words.sh" "$build" "$out/runs/$m" MODEL="$model_dir/ggml-$m.bin" \
      SLOTS="$slots" FIRST_CORE="$first_core" CASES="$cases" "${extra[@]}" > /dev/null
  done
  echo "end $(date -u +%FT%TZ) load $(cut -d' ' -f1-3 /proc/loadavg)"
fi
dirs=()
for m in $models; do dirs+=("$out/runs/$m"); done
/usr/bin/python3 "$here/stream-errors.py" --details "$out/details.txt" --json "$out/errors.json" \
  "${dirs[@]}" | tee "$out/table.txt"
