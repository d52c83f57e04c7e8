/* A Whisper checkpoint in the model hub's layout (config.json, vocab.json
 * and model.safetensors in one folder) written as a whisper.cpp model file
 * with 16-bit weights. */
#ifndef TARNOVOX_MODELS_CONVERT_H
#define TARNOVOX_MODELS_CONVERT_H

#include <stddef.h>

/* Writes the model built from the checkpoint in dir to out. Every length,
 * offset, type and shape the checkpoint gives is checked against its file
 * before a byte is read through it. Returns 0, or -1 with a one-line reason
 * in err and no file at out. The same checkpoint gives the same bytes on
 * every run. */
int convert_checkpoint(const char *dir, const char *out, char *err, size_t cap);

#endif
