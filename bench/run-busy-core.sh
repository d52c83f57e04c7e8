#!/usr/bin/env bash
# tarnovox-stream at real-time pace on three cores, one of which another
# process keeps busy: how long 11 s of jfk.wav takes to come out and the
# stream's mean final latency, for each tarnovox-stream given and each
# setting of OMP_WAIT_POLICY and --threads.
#
#   run-busy-core.sh CORES BUSY_CORE PROGRAM... [-- CASE...]
#
# CORES is a taskset list (e.g. 12-14), BUSY_CORE one of them. A CASE is
# "POLICY THREADS": POLICY unset|PASSIVE|ACTIVE, THREADS a number or
# "default". Prints one line a run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cores=$1 busy=$2
shift 2
programs=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do programs+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=("unset default" "PASSIVE default" "unset 2")
audio=${TARNOVOX_AUDIO_DIR:-$here/../../shared/audio}/jfk.wav
model=${MODEL:-$here/../models/ggml-tiny-q8_0.bin}

taskset -c "$busy" sh -c 'while :; do :; done' &
loop=$!
trap 'kill $loop' EXIT
printf '%-44s %-8s %-8s %8s %10s %10s\n' program policy threads wall_s lat_avg_ms lat_max_ms
for p in "${programs[@]}"; do
  for c in "${cases[@]}"; do
    read -r policy threads <<<"$c"
    env=(env -u OMP_WAIT_POLICY)
    [ "$policy" = unset ] || env+=("OMP_WAIT_POLICY=$policy")
    args=(-m "$model" -l en --stats --text)
    [ "$threads" = default ] || args+=(--threads "$threads")
    start=$(date +%s.%N)
    stats=$("${env[@]}" taskset -c "$cores" "$p" "${args[@]}" "$audio" 2>&1 >/dev/null)
    end=$(date +%s.%N)
    avg=$(awk '$1 == "lat_avg_ms" { print $2 }' <<<"$stats")
    max=$(awk '$1 == "lat_max_ms" { print $2 }' <<<"$stats")
    printf '%-44s %-8s %-8s %8.1f %10s %10s\n' "$(basename "$(dirname "$(dirname "$p")")")/$(basename "$p")" \
      "$policy" "$threads" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" "$avg" "$max"
  done
done
