/* tarnovox-models list and path: which known models are installed, and
 * where. */
#ifndef TARNOVOX_MODELS_LIST_H
#define TARNOVOX_MODELS_LIST_H

#include "catalog.h"

#include <stddef.h>

/* Where m is installed: dir/FILE when dir is not null, else FILE in the
 * first of the library's model folders holding it. Returns 1 with the
 * path, or 0. */
int list_locate(const struct model *m, const char *dir, char *path, size_t cap);

/* Prints every known name with its size and where it is installed. */
int list_models(const char *dir);

/* Prints the file the library resolves name to; 1 with the library's
 * text when it finds none. */
int list_path(const char *name);

#endif
