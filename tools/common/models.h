/* Which model a host loads, found through the library's model folders
 * (tarnovox_model_find), and the fetching of a named model that is not
 * installed yet. */
#ifndef TARNOVOX_STREAM_MODELS_H
#define TARNOVOX_STREAM_MODELS_H

#include <stddef.h>
#include <stdio.h>

#define DEFAULT_MODEL_NAME "ggml-tiny.en-q8_0.bin"

/* The model file to load for --model's value (null when not given:
 * $TARNOVOX_MODEL, else DEFAULT_MODEL_NAME): a path as it is, or a name
 * resolved by tarnovox_model_find. The default model, English-only, gives
 * way to the multilingual one of its size for a language other than
 * English (language: the stream's, null for none), with note (note_len
 * bytes) saying so; otherwise note is empty. With download set, a name
 * that is not installed is fetched first (model_fetch). Returns 0 with
 * the file in path, or -1 with one line in err: for a missing name, the
 * folders looked in and the command that fetches it or the names meant. */
int model_find(const char *given, int download, const char *language, char *path,
               size_t path_len, char *note, size_t note_len, char *err, size_t err_len);

/* Runs "tarnovox-models get NAME" (the library's tarnovox_model_tool) for
 * a name it knows, in its own spelling, with the terminal as it is, so
 * its progress shows. 0 when it fetched the model, else -1 with one line
 * in err. */
int model_fetch(const char *name, char *err, size_t err_len);
/* Prints $TARNOVOX_MODEL, each model folder in the order it is searched
 * with the .bin files in it, and the file that model_find picks for
 * language. */
void model_list(const char *given, const char *language, FILE *out);

#endif
