#!/usr/bin/env bash
# Runs one end-to-end test (a stream is started, fed three seconds of real
# speech, stopped, and its flushed final result read) under valgrind's
# memcheck. Fails on any invalid access or definite leak. Takes several
# minutes: every decode runs on valgrind's simulated CPU.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top/build"
TARNOVOX_THREADS=2 TARNOVOX_TEST_TIMEOUT_SCALE=40 \
  valgrind --error-exitcode=9 --leak-check=full --show-leak-kinds=definite \
           --errors-for-leak-kinds=definite --num-callers=30 \
           tests/stream_tests --gtest_filter=Transcribe.StopFlushesTheOpenUtterance
