#!/usr/bin/env bash
# Prints the path of a real English recording for a first run, taking it out
# of Debian's whisper.cpp-tools package into samples/ when it is not there
# yet. Needs the sid suite configured (scripts/install-deps.sh does that).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
name=en-Wikipedia-Ignore_All_Rules.wav
dest=$top/samples/$name
in_pkg=usr/share/sounds/debian/samples/$name
if [ ! -f "$dest" ]; then
  mkdir -p "$top/samples"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  chmod 777 "$work"
  (cd "$work" && apt-get download -q whisper.cpp-tools/sid >/dev/null)
  dpkg-deb --fsys-tarfile "$work"/whisper.cpp-tools_*.deb | tar -x -C "$work" "./$in_pkg"
  mv "$work/$in_pkg" "$dest"
fi
echo "$dest"
