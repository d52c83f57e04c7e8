/* One file from the hub into a partial file, by libcurl: resumed from what
 * the partial file already holds, redirects followed, HTTP errors failed. */
#ifndef TARNOVOX_MODELS_TRANSFER_H
#define TARNOVOX_MODELS_TRANSFER_H

#include <stddef.h>
#include <stdint.h>

struct transfer {
    const char *url;
    const char *part;  /* the partial file, created when missing */
    int64_t size;      /* the file's full size */
    const char *label; /* the model's name, for the display */
    const char *shown; /* the file's name, for the display and errors */
};

/* Once per process, before the first transfer. Returns 0 or -1. */
int transfer_init(void);
void transfer_cleanup(void);

/* Brings t->part to t->size bytes from t->url; the caller checks the
 * bytes. A body of t->size bytes is a success whatever the answer's
 * Content-Length said. Returns 0, or -1 with a one-line reason in err. A
 * partial file that stopped short is kept for the next run to resume only
 * when its new bytes came in a 206 or in a 200 of t->size bytes; after any
 * other answer (a web page, a wrong length, more than t->size bytes) it
 * is deleted, and so is an empty one. The caller holds the lock on the
 * partial file's folder: two transfers must never share one. */
int transfer_fetch(const struct transfer *t, char *err, size_t cap);

#endif
