#!/usr/bin/env bash
# Before and after figures of tarnovox-stream's input and signal handling
# and of the seven calls' start error text, one program and library a side:
#   bench/run-cli-faults.sh BEFORE_PROGRAM BEFORE_LIBDIR AFTER_PROGRAM AFTER_LIBDIR \
#                           MODEL AUDIO_DIR
# A side's library is taken from its LIBDIR (LD_LIBRARY_PATH wins over the
# programs' run path). Prints one block a side.
set -u
[ $# -eq 6 ] || { sed -n 2,7p "$0"; exit 2; }
model=$5 audio=$6
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkfifo "$tmp/model.fifo"
sox -R "$audio/jfk.wav" -t raw -e signed -b 16 -r 16000 -c 1 "$tmp/jfk.s16"
python3 - "$tmp/jfk.s16" "$tmp/jfk-int16-as-float.f32" <<'EOF'
import array, sys
a = array.array("h")
a.frombytes(open(sys.argv[1], "rb").read())
open(sys.argv[2], "wb").write(array.array("f", [float(v) for v in a]).tobytes())
EOF

side() {
    local name=$1 program=$2 libdir=$3
    export LD_LIBRARY_PATH=$libdir OMP_WAIT_POLICY=PASSIVE TARNOVOX_THREADS=2
    echo "== $name"
    for flag in --model --vad-model; do
        local args=(--model "$model" "$flag" "$tmp/model.fifo" "$audio/jfk.wav")
        local begin end rc
        begin=$(date +%s.%N)
        timeout 10 "$program" "${args[@]}" >/dev/null 2>"$tmp/err"
        rc=$?
        end=$(date +%s.%N)
        printf '%s FIFO: exit %d after %.2f s%s: %s\n' "$flag" "$rc" "$(echo "$end - $begin" | bc)" \
            "$([ $rc -eq 124 ] && echo ' (killed by timeout 10)')" "$(tail -1 "$tmp/err")"
    done
    # a hang-up 5 s into jfk.wav at real-time pace, while "ask not what
    # your country can do for you" is open
    python3 - "$program" "$model" "$audio/jfk.wav" <<'EOF'
import signal, subprocess, sys, time
p = subprocess.Popen([sys.argv[1], "--model", sys.argv[2], "-l", "en", "--json", sys.argv[3]],
                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
time.sleep(5)
p.send_signal(signal.SIGHUP)
sent = time.monotonic()
out, _ = p.communicate()
how = "killed by SIGHUP" if p.returncode == -signal.SIGHUP else "exit %d" % p.returncode
print("SIGHUP at 5 s: %s after %.2f s, %d final segments in the %d documents printed"
      % (how, time.monotonic() - sent, out.count('"final":true'), len(out.splitlines())))
EOF
    "$program" --model "$model" -l en --format f32le --text - <"$tmp/jfk-int16-as-float.f32" \
        >"$tmp/out" 2>"$tmp/err"
    echo "jfk as int16 values in f32le: text '$(tr '\n' ' ' <"$tmp/out")'; stderr: $(grep -c . "$tmp/err") line(s): $(head -c 160 "$tmp/err")"
    python3 - "$libdir/libtarnovox.so.1" <<'EOF'
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
lib.tarnovox_last_error.restype = ctypes.c_char_p
for path in ["/tmp/" + "x" * 1995, "/nonexistent/" + "/".join(["d" * 100] * 5) + "/model.bin"]:
    lib.tarnovox_start(path.encode(), 0, 0)
    text = lib.tarnovox_last_error().decode()
    print("tarnovox_start of a %d-byte path: error text %d bytes, ends %r" % (len(path), len(text), text[-40:]))
EOF
}

side before "$1" "$2"
side after "$3" "$4"
