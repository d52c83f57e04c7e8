#!/usr/bin/env bash
# Where each model's stream errors come from: run-words.sh's 12 files
# through each model in turn (one sitting), then stream-errors.py over the
# runs. With AFTER=DIR, a second build plays each model right after the
# first one does (before, after, next model), so that the two share the
# sitting.
#
#   run-errors.sh [BUILD_DIR] [OUT_DIR] [VAR=VALUE ...]
#
# Settings, as VAR=VALUE words:
#   MODELS="A B ..."  model names, files MODEL_DIR/ggml-NAME.bin
#                     (default: tiny.en-q8_0 base.en-q8_0 small.en-q8_0)
#   MODEL_DIR=DIR     (default ../models)
#   AFTER=DIR         a second build; then the runs are OUT_DIR/before/ and
#                     OUT_DIR/after/, each with its own tables
#   SLOTS=N, FIRST_CORE=C, CASES=DIR   passed to run-words.sh (3, 0,
#                     OUT_DIR/cases)
#   TABLE_ONLY=1      no runs: the tables of the runs OUT_DIR already has
# The runs have the hosts' settings as run-models.sh gives them (beam 5
# and fallback for finals, the energy gate's level 0.001; run-words.sh
# sets the endpoint, the bound and the sparse live decodes). Any other
# VAR=VALUE goes to run-words.sh after those (and so to every run's
# environment; TARNOVOX_BEAM=0 wins). Writes RUNS/runs/NAME/ (run-words.sh's
# JSON files and table), RUNS/table.txt (the classes, one table a model),
# RUNS/details.txt (every error with its class) and RUNS/errors.json, where
# RUNS is OUT_DIR, or OUT_DIR/before and OUT_DIR/after.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
out=${2:-$here/results/errors}
shift 2 || true
models="tiny.en-q8_0 base.en-q8_0 small.en-q8_0" model_dir=$here/../models after=''
slots=3 first_core=0 cases='' table_only=0
extra=(TARNOVOX_BEAM=5 TARNOVOX_FALLBACK=1 TARNOVOX_ENERGY_THRESHOLD=0.001)
for kv in "$@"; do
  case $kv in
    MODELS=*) models=${kv#MODELS=} ;;
    MODEL_DIR=*) model_dir=${kv#MODEL_DIR=} ;;
    AFTER=*) after=${kv#AFTER=} ;;
    SLOTS=*) slots=${kv#SLOTS=} ;;
    FIRST_CORE=*) first_core=${kv#FIRST_CORE=} ;;
    CASES=*) cases=${kv#CASES=} ;;
    TABLE_ONLY=*) table_only=${kv#TABLE_ONLY=} ;;
    *) extra+=("$kv") ;;
  esac
done
cases=${cases:-$out/cases}
if [ -n "$after" ]; then
  sides=("$build:$out/before" "$after:$out/after")
else
  sides=("$build:$out")
fi
if [ "$table_only" != 1 ]; then
  echo "start $(date -u +%FT%TZ) nproc $(nproc) load $(cut -d' ' -f1-3 /proc/loadavg)"
  for m in $models; do
    for side in "${sides[@]}"; do
      b=${side%%:*} o=${side#*:}
      mkdir -p "$o/runs"
      echo "$m with $b from $(date -u +%TZ)"
      bash "$here/run-words.sh" "$b" "$o/runs/$m" MODEL="$model_dir/ggml-$m.bin" \
        SLOTS="$slots" FIRST_CORE="$first_core" CASES="$cases" "${extra[@]}" > /dev/null
    done
  done
  echo "end $(date -u +%FT%TZ) load $(cut -d' ' -f1-3 /proc/loadavg)"
fi
for side in "${sides[@]}"; do
  o=${side#*:}
  dirs=()
  for m in $models; do dirs+=("$o/runs/$m"); done
  [ -n "$after" ] && echo "== ${o##*/}: ${side%%:*}"
  /usr/bin/python3 "$here/stream-errors.py" --details "$o/details.txt" --json "$o/errors.json" \
    "${dirs[@]}" | tee "$o/table.txt"
done
