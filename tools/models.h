/* Where tarnovox-stream finds a model named by its file name: the user's
 * data folder, the data folder of the prefix the program is installed in,
 * then the source tree it was built from. */
#ifndef TARNOVOX_STREAM_MODELS_H
#define TARNOVOX_STREAM_MODELS_H

#include <stddef.h>
#include <stdio.h>

#define DEFAULT_MODEL_NAME "ggml-tiny-q8_0.bin"

/* The model file to load for --model's value (null when not given:
 * $TARNOVOX_MODEL, else DEFAULT_MODEL_NAME). A value with a '/' in it is a
 * path and is taken as it is; a bare file name is the first regular file
 * of that name in the model folders. Returns 0 with the file in path, or
 * -1 with every folder that was looked in named in err. */
int model_find(const char *given, char *path, size_t path_len, char *err, size_t err_len);

/* The prefix of a program installed in PREFIX/bin (the configured bin
 * folder), found from where the running program lies: 0 with it in prefix,
 * -1 for a program elsewhere (the build tree). */
int program_prefix(char *prefix, size_t len);

/* Prints $TARNOVOX_MODEL, each model folder in the order it is searched
 * with the .bin files in it, and the file that model_find picks. */
void model_list(const char *given, FILE *out);

#endif
