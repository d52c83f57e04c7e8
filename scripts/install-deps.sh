#!/usr/bin/env bash
# Installs everything tarnovox needs to build, test and run, from Debian's
# archive, on a fresh Debian 12 machine. Run as root. Safe to run again.
#
# whisper.cpp, ggml and yyjson exist only in the sid suite; sid is added at a
# low pin priority so that nothing else is taken from it unless asked for
# with -t sid.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps.sh: run as root" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive

sid_list=/etc/apt/sources.list.d/tarnovox-sid.sources
sid_pin=/etc/apt/preferences.d/tarnovox-sid
changed=0
if [ ! -f "$sid_list" ]; then
  cat > "$sid_list" <<'SRC'
Types: deb
URIs: http://deb.debian.org/debian
Suites: sid
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  changed=1
fi
if [ ! -f "$sid_pin" ]; then
  cat > "$sid_pin" <<'PIN'
Package: *
Pin: release n=sid
Pin-Priority: 100
PIN
  changed=1
fi

bookworm_pkgs=(cmake g++ make pkg-config libgtest-dev libbenchmark-dev
               espeak-ng sox binutils ca-certificates help2man groff-base
               libsndfile1-dev libsamplerate0-dev
               clang-14 libclang-rt-14-dev valgrind python3
               python3-numpy python3-soundfile python3-setuptools python3-pip
               libsdl2-dev libcurl4-openssl-dev libssl-dev
               libboost-dev python3-websockets python3-prometheus-client nginx-light systemd
               chromium chromium-driver python3-selenium)
sid_pkgs=(libwhisper-dev libggml-dev libyyjson-dev)

need=0
for p in "${bookworm_pkgs[@]}" "${sid_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need=1
done

if [ "$need" -eq 1 ] || [ "$changed" -eq 1 ]; then
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${bookworm_pkgs[@]}"
  apt-get install -y -q --no-install-recommends -t sid "${sid_pkgs[@]}"
fi
# node and its Node-API headers for the Node package (bookworm: nodejs 18,
# libnode-dev). A node installed from elsewhere with its headers (NodeSource's
# nodejs carries both) is kept: asking for Debian's would replace it.
if ! command -v node >/dev/null 2>&1 || [ ! -f /usr/include/node/node_api.h ]; then
  apt-get update -q
  apt-get install -y -q --no-install-recommends nodejs libnode-dev
fi
echo "install-deps.sh: dependencies present"
