/* A whole file mapped read-only into memory. */
#ifndef TARNOVOX_MODELS_MAPFILE_H
#define TARNOVOX_MODELS_MAPFILE_H

#include <stddef.h>

struct mapped_file {
    const unsigned char *data; /* null for an empty file */
    size_t size;
};

/* Maps path. Returns 0, or -1 with a one-line reason in err. */
int mapfile_open(const char *path, struct mapped_file *f, char *err, size_t cap);
void mapfile_close(struct mapped_file *f);

#endif
