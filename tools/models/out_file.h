/* A model file being written: buffered, with its first write error kept,
 * so that a writer checks once, at the end, and a file that failed is
 * removed rather than left half written. */
#ifndef TARNOVOX_MODELS_OUT_FILE_H
#define TARNOVOX_MODELS_OUT_FILE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

struct out_file {
    FILE *f;
    int failed;       /* a write failed: later writes are skipped */
    int saved_errno;  /* the first failure's */
};

/* Creates path for writing. 0, or -1 with "cannot create PATH: why" in
 * err. */
int out_open(struct out_file *o, const char *path, char *err, size_t cap);

/* Writes n bytes; nothing for a null p (a short read its caller reports). */
void out_put(struct out_file *o, const void *p, size_t n);

/* A little-endian 32-bit integer. */
void out_put_i32(struct out_file *o, int32_t v);

/* Keeps errnum as the file's failure, unless one came first. */
void out_fail(struct out_file *o, int errnum);

/* Closes the file. rc is the writer's own result (0, or -1 with err
 * already set); a write or close failure turns 0 into -1 with "cannot
 * write PATH: why". The file is removed unless the result is 0, which is
 * returned. */
int out_close(struct out_file *o, const char *path, int rc, char *err, size_t cap);

#endif
