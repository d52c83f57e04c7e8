#!/usr/bin/env bash
# Puts models into models/ at the top of the project (or DIR) with the
# built tarnovox-models, which fetches them from the model hub and checks
# them by sha256: the named whisper models (by default tiny-q8_0, the one
# the tests use) and the Silero VAD model. Where the hub does not serve the
# Silero model (some mirrors refuse its repository), the copy in the shared
# models folder beside the project is taken, checked against the same
# sha256.
#
#   fetch-models.sh [--dir DIR] [--install PREFIX] [NAME...]
#
# --install also copies them to PREFIX/share/tarnovox/models, where the
# library installed under PREFIX looks for models (after `cmake --install
# build --prefix PREFIX`). Needs the build (cmake --build build): the tool
# is build/tools/models/tarnovox-models, or $TARNOVOX_MODELS_TOOL.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
dest=$top/models
prefix=
names=()
while [ $# -gt 0 ]; do
  case $1 in
    --dir) dest=${2:?--dir needs a folder}; shift 2 ;;
    --install) prefix=${2:?--install needs a prefix}; shift 2 ;;
    -*) echo "usage: fetch-models.sh [--dir DIR] [--install PREFIX] [NAME...]" >&2; exit 2 ;;
    *) names+=("$1"); shift ;;
  esac
done
[ ${#names[@]} -gt 0 ] || names=(tiny-q8_0)
tool=${TARNOVOX_MODELS_TOOL:-$top/build/tools/models/tarnovox-models}
if [ ! -x "$tool" ]; then
  echo "fetch-models.sh: $tool is not built (cmake --build build)" >&2
  exit 1
fi
shared=${TARNOVOX_SHARED:-$top/../shared}
mkdir -p "$dest"

# The Silero model is fetched on its own below, with its fallback.
"$tool" get --dir "$dest" --no-vad "${names[@]}"

vad=ggml-silero-v6.2.0.bin
if ! "$tool" verify --dir "$dest" silero-v6.2.0 >/dev/null 2>&1; then
  if ! why=$("$tool" get --dir "$dest" silero-v6.2.0 2>&1 >/dev/null); then
    why=$(printf '%s\n' "$why" | sed -n 's/^tarnovox-models: silero-v6.2.0: //p' | tail -1)
    echo "fetch-models.sh: note: the hub did not give silero-v6.2.0 (${why:-no reason given});" \
         "taking the copy in $shared/models" >&2
    if [ ! -f "$shared/models/$vad" ]; then
      echo "fetch-models.sh: $shared/models/$vad is not there either" >&2
      exit 1
    fi
    install -m 644 "$shared/models/$vad" "$dest/$vad.tmp"
    mv "$dest/$vad.tmp" "$dest/$vad"
    if ! "$tool" verify --dir "$dest" silero-v6.2.0; then
      rm -f "$dest/$vad"
      exit 1
    fi
  fi
fi
echo "fetch-models.sh: models in $dest"

if [ -n "$prefix" ]; then
  installed=$prefix/share/tarnovox/models
  install -d "$installed"
  for n in "${names[@]}"; do
    install -m 644 "$dest/ggml-$n.bin" "$installed/"
  done
  install -m 644 "$dest/$vad" "$installed/"
  echo "fetch-models.sh: models installed in $installed"
fi
