/* The programs a whisper model is built with: the converter script, run by
 * Python, and whisper.cpp's whisper-quantize. */
#ifndef TARNOVOX_MODELS_HELPERS_H
#define TARNOVOX_MODELS_HELPERS_H

#include <stddef.h>

/* The Python that runs the converter: $TARNOVOX_PYTHON, else python3 on
 * $PATH. */
const char *helper_python(void);

/* The converter: PREFIX/DATADIR/tarnovox/whisper-hf-to-ggml.py for a
 * program installed in PREFIX/BINDIR, else the source tree's for one run
 * from its build tree. Returns 0, or -1 with the place looked at in
 * path. */
int helper_converter(char *path, size_t cap);

/* The first executable prog in $PATH's folders. Returns 0 or -1. */
int helper_on_path(const char *prog, char *path, size_t cap);

/* Runs argv (argv[0] looked up on $PATH when it has no '/') with stdin
 * from /dev/null and its stdout and stderr gathered; the last line it
 * wrote goes into last. Returns the exit status, 128 + the signal that
 * ended it, or -1 with errno set when it could not be started. */
int helper_run(char *const argv[], char *last, size_t cap);

#endif
