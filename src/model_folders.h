/* Where model files are looked for by name, and how a name becomes a
 * file: the one rule every host and binding goes through. */
#ifndef TARNOVOX_MODEL_FOLDERS_H
#define TARNOVOX_MODEL_FOLDERS_H

#include "tarnovox.h"

#include <stddef.h>

enum { MODEL_FOLDERS_MAX = 4 };

struct model_folders {
    int n;
    char path[MODEL_FOLDERS_MAX][4096];
};

/* The folders in search order, worked out from the environment and from
 * where the library lies at each call; duplicates left out. */
void model_folders_list(struct model_folders *f);

/* The file that name stands for: itself when it is an existing file or
 * holds a '/', else name or ggml-NAME.bin in the first folder holding it.
 * TARNOVOX_OK with the file in path, else TARNOVOX_E_ARGUMENT or
 * TARNOVOX_E_MODEL with err filled. */
int model_file_find(const char *name, char *path, size_t cap, struct tarnovox_error *err);

#endif
