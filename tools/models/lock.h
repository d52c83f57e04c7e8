/* An exclusive lock on a model's work in its folder, held for a whole get,
 * so that two runs never share a partial file: the second waits, then
 * finds the model the first one installed. */
#ifndef TARNOVOX_MODELS_LOCK_H
#define TARNOVOX_MODELS_LOCK_H

#include <stddef.h>

struct lock {
    int fd;
    char path[4096];
};

/* Takes the lock file path (created when missing), waiting for another
 * holder and saying so once under label. Returns 0, or -1 with a one-line
 * reason in err. */
int lock_take(struct lock *l, const char *path, const char *label, char *err, size_t cap);

/* Removes the lock file and lets the lock go. */
void lock_release(struct lock *l);

#endif
