#!/usr/bin/env bash
# Puts the models that tarnovox's tests and examples use into models/ at the
# top of the project (or $1): the multilingual whisper tiny model, 8-bit
# quantised, taken out of a Debian package, and the Silero VAD model from the
# shared models folder beside the project. Both are checked by sha256.
# Needs the sid suite configured (scripts/install-deps.sh does that), unless
# the models are there already.
#
#   fetch-models.sh [DIR]
#   fetch-models.sh --install PREFIX
#
# --install also copies them to PREFIX/share/tarnovox/models, where
# tarnovox-stream installed under PREFIX looks for models (after `cmake
# --install build --prefix PREFIX`).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
prefix=
if [ "${1:-}" = "--install" ]; then
  if [ $# -ne 2 ] || [ -z "$2" ]; then
    echo "usage: fetch-models.sh [DIR] | --install PREFIX" >&2
    exit 2
  fi
  prefix=$2
  dest=$top/models
else
  dest=${1:-$top/models}
fi
shared=${TARNOVOX_SHARED:-$top/../shared}
mkdir -p "$dest"

tiny=ggml-tiny-q8_0.bin
tiny_sha=c2085835d3f50733e2ff6e4b41ae8a2b8d8110461e18821b09a15c40c42d1cca
tiny_in_pkg=usr/share/obs/obs-plugins/advanced-scene-switcher/res/speech/ggml-tiny-q8_0.bin
vad=ggml-silero-v6.2.0.bin
vad_sha=2aa269b785eeb53a82983a20501ddf7c1d9c48e33ab63a41391ac6c9f7fb6987

sha_ok() { [ -f "$1" ] && [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$2" ]; }

if ! sha_ok "$dest/$tiny" "$tiny_sha"; then
  installed=/$tiny_in_pkg
  if sha_ok "$installed" "$tiny_sha"; then
    cp "$installed" "$dest/$tiny"
  else
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    chmod 777 "$work"
    (cd "$work" && apt-get download -q obs-advanced-scene-switcher-data/sid >/dev/null \
       || apt-get download -q -t sid obs-advanced-scene-switcher-data >/dev/null)
    deb=$(ls "$work"/obs-advanced-scene-switcher-data_*.deb)
    dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work" "./$tiny_in_pkg"
    mv "$work/$tiny_in_pkg" "$dest/$tiny"
  fi
  if ! sha_ok "$dest/$tiny" "$tiny_sha"; then
    echo "fetch-models.sh: $tiny has the wrong sha256" >&2
    rm -f "$dest/$tiny"
    exit 1
  fi
fi

if ! sha_ok "$dest/$vad" "$vad_sha"; then
  cp "$shared/models/$vad" "$dest/$vad"
  chmod u+w "$dest/$vad"
  if ! sha_ok "$dest/$vad" "$vad_sha"; then
    echo "fetch-models.sh: $vad has the wrong sha256" >&2
    rm -f "$dest/$vad"
    exit 1
  fi
fi
echo "fetch-models.sh: models in $dest"

if [ -n "$prefix" ]; then
  installed=$prefix/share/tarnovox/models
  install -d "$installed"
  install -m 644 "$dest/$tiny" "$dest/$vad" "$installed/"
  echo "fetch-models.sh: models installed in $installed"
fi
