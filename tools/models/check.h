/* A file against the size and sha256 the table gives it. */
#ifndef TARNOVOX_MODELS_CHECK_H
#define TARNOVOX_MODELS_CHECK_H

#include <stddef.h>
#include <stdint.h>

enum check_result {
    CHECK_OK,      /* the right bytes */
    CHECK_WRONG,   /* other bytes: why says how they differ */
    CHECK_MISSING, /* no such file */
    CHECK_ERROR    /* unreadable: why says why */
};

/* The size is compared first, so that a file of the wrong length is told
 * apart without reading it. */
enum check_result check_file(const char *path, int64_t size, const char *sha256, char *why,
                             size_t cap);

#endif
