"""Time and peak memory of one Stream.write of a stride-0 numpy view
(np.broadcast_to of one float32) of 2**EXP samples, as a caller that
writes a constant signal makes it.

    python3 bench/python_stride_write.py MODEL EXP

Prints the write's wall time, the peak resident memory of the process
before and after it (ru_maxrss) and the stream's audio_ms; the package and
the library are those on PYTHONPATH and TARNOVOX_LIBRARY."""

import resource
import sys
import time

import numpy as np

import tarnovox

model, exp = sys.argv[1], int(sys.argv[2])
stream = tarnovox.Stream(model, language="en", vad="off")
view = np.broadcast_to(np.float32(0.0), (1 << exp,))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.monotonic()
written = stream.write(view)
elapsed = time.monotonic() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
stream.read()
print(f"samples 2^{exp} written {written} write_s {elapsed:.2f} "
      f"peak_rss_before_mb {before / 1024:.0f} peak_rss_after_mb {peak / 1024:.0f} "
      f"audio_ms {stream.stats['audio_ms']}")
stream.close()
