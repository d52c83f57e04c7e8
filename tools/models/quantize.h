/* A 16-bit whisper.cpp model file quantised with ggml's own quantisation
 * into q8_0 or q5_1. */
#ifndef TARNOVOX_MODELS_QUANTIZE_H
#define TARNOVOX_MODELS_QUANTIZE_H

#include <stddef.h>

/* 1 for a type quantize_model makes ("q8_0", "q5_1"). */
int quantize_known(const char *type);

/* Writes in quantised to type into out. Returns 0, or -1 with a one-line
 * reason in err and no file at out. */
int quantize_model(const char *in, const char *out, const char *type, char *err, size_t cap);

#endif
