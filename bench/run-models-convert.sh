#!/usr/bin/env bash
# The whisper models that tarnovox-models builds, against the catalogue,
# and the time a build takes by the program and by the older path (the
# Python converter, then whisper.cpp's whisper-quantize), in one sitting.
#
#   run-models-convert.sh [OUT_DIR]
#
# Needs the checkpoints in $HUB_CACHE/openai/whisper-NAME/REVISION/ (the
# models test's cache: models/.hub-cache), the built tarnovox-models, and
# for the timing of the older path /usr/bin/python3 with numpy and
# safetensors, whisper-quantize on PATH and the git history, which holds
# the older converter (scripts/whisper-hf-to-ggml.py at OLD, default
# e8e4d60). CORES (default 12,13) pins every step. Writes convert.txt into
# bench/results/models.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
tool=${TARNOVOX_MODELS_TOOL:-$top/build/tools/models/tarnovox-models}
cache=${HUB_CACHE:-$top/models/.hub-cache}
cores=${CORES:-12,13}
out=${1:-$(mktemp -d /tmp/models-convert.XXXXXX)}
result=$top/bench/results/models/convert.txt
runs=${RUNS:-3}
mkdir -p "$out"
old_converter=$out/whisper-hf-to-ggml.py
git -C "$top" show "${OLD:-e8e4d60}:scripts/whisper-hf-to-ggml.py" > "$old_converter"

checkpoint() { ls -d "$cache"/openai/whisper-"$1"/*/ | head -1; }
# "WALL CPU": seconds of wall time and of user + system time
seconds() { /usr/bin/time -f '%e %U %S' -o "$out/time" "$@" >/dev/null 2>&1
            awk '{printf "%.2f %.2f", $1, $2 + $3}' "$out/time"; }

{
  echo "# tarnovox-models convert against the catalogue's sha256"
  echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), cores $cores, $("$tool" --version)"
  echo "# libggml: $(dpkg-query -W -f='${Version}' libggml0 2>/dev/null || echo unknown)"
  for base in tiny tiny.en base base.en small small.en; do
    src=$(checkpoint "$base")
    for q in "" q8_0 q5_1; do
      name=$base${q:+-$q}
      t=$(seconds taskset -c "$cores" "$tool" convert "$src" "$out/ggml-$name.bin" $q)
      printf '%-14s wall %5ss cpu %5ss  %s\n' "$name" ${t% *} ${t#* } \
        "$("$tool" verify --dir "$out" "$name" | awk -F': ' '{print $2}')"
      rm -f "$out/ggml-$name.bin"
    done
  done
  echo
  echo "# small.en-q8_0 from its checkpoint, $runs runs each, alternating (seconds: wall/cpu)"
  src=$(checkpoint small.en)
  for i in $(seq "$runs"); do
    sync
    old1=$(seconds taskset -c "$cores" /usr/bin/python3 "$old_converter" \
           "$src" "$out/old-f16.bin")
    old2=$(seconds taskset -c "$cores" whisper-quantize "$out/old-f16.bin" "$out/old-q8_0.bin" q8_0)
    sync
    new=$(seconds taskset -c "$cores" "$tool" convert "$src" "$out/new-q8_0.bin" q8_0)
    same=$(cmp -s "$out/old-q8_0.bin" "$out/new-q8_0.bin" && echo same || echo DIFFERENT)
    echo "run $i: old converter ${old1/ //}s + whisper-quantize ${old2/ //}s =" \
         "$(echo "$old1 $old2" | awk '{printf "%.2f/%.2f", $1 + $3, $2 + $4}')s;" \
         "tarnovox-models convert ${new/ //}s; files $same"
    rm -f "$out"/old-*.bin "$out/new-q8_0.bin"
  done
} | tee "$result"
