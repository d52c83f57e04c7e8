#!/bin/sh
# Builds waves.c against the library of a build tree and runs the waves and
# the Node measurements of README.md, pinned to cores 10-14 (a benchmark
# may hold 0-9). LIB overrides the library the programs load (a copy of an
# older libtarnovox.so.1 to compare with), ADDON the Node addon.
#
#   bench/memory/run.sh /work/build-mem > results.txt
set -eu
BUILD=${1:?usage: run.sh BUILD_DIR}
HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
MODEL=${MODEL:-$REPO/models/ggml-tiny-q8_0.bin}
AUDIO=${AUDIO:-$REPO/../shared/audio/jfk.wav}
LIB=${LIB:-$BUILD}
ADDON=${ADDON:-$BUILD/node/tarnovox.node}
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
PIN="taskset -c 10-14"

cc -O2 -Wall -Wextra -I"$REPO/include" "$HERE/waves.c" -o "$OUT/waves" \
   -L"$BUILD" -ltarnovox -lpthread -Wl,-rpath,"$BUILD"
export LD_LIBRARY_PATH="$LIB"
for slots in 2 6; do
  echo "== waves: 12 streams, 4 waves, 3 s each, $slots slots"
  $PIN "$OUT/waves" "$MODEL" "$AUDIO" 12 4 3 $slots 0 2>/dev/null
  echo "== the same, MALLOC_ARENA_MAX=2"
  MALLOC_ARENA_MAX=2 $PIN "$OUT/waves" "$MODEL" "$AUDIO" 12 4 3 $slots 0 2>/dev/null
done
if [ -f "$ADDON" ] && command -v node >/dev/null; then
  export TARNOVOX_NODE_ADDON="$ADDON"
  echo "== node: 200 streams dropped and collected, 2 rounds"
  $PIN node --expose-gc "$HERE/node-waves.js" collected 200 2
  echo "== node: 200 streams dropped, no gc() call"
  $PIN node "$HERE/node-waves.js" dropped 200
  echo "== node: 16 workers terminated with 2 streams running"
  $PIN node --expose-gc "$HERE/node-waves.js" workers 16 2
  echo "== node: collected, MALLOC_ARENA_MAX=2"
  MALLOC_ARENA_MAX=2 $PIN node --expose-gc "$HERE/node-waves.js" collected 200 2
fi
