/* The safetensors file of a checkpoint: an 8-byte little-endian header
 * length, a JSON header naming each tensor's dtype, shape and byte range,
 * then the tensors' bytes. */
#ifndef TARNOVOX_MODELS_SAFETENSORS_H
#define TARNOVOX_MODELS_SAFETENSORS_H

#include "mapfile.h"

#include <stddef.h>
#include <stdint.h>

#define SAFETENSORS_MAX_DIMS 4

enum safetensors_dtype { SAFETENSORS_F32, SAFETENSORS_F16 };

struct safetensors_tensor {
    const char *name; /* inside the parsed header */
    enum safetensors_dtype dtype;
    int ndim;
    int64_t shape[SAFETENSORS_MAX_DIMS];
    int64_t count;             /* elements, below 2^31 */
    const unsigned char *data; /* count elements inside the map */
};

struct safetensors {
    struct mapped_file file;
    void *doc; /* the parsed header, which the names point into */
    struct safetensors_tensor *tensors; /* sorted by name, byte by byte */
    size_t count;
};

/* Maps path and reads its header. Every tensor's dtype is F32 or F16, its
 * shape has at most SAFETENSORS_MAX_DIMS dimensions and fewer than 2^31
 * elements, and its byte range matches its shape, lies inside the file and
 * overlaps no other. Returns 0, or -1 with a one-line reason in err. */
int safetensors_open(const char *path, struct safetensors *st, char *err, size_t cap);
void safetensors_close(struct safetensors *st);

#endif
