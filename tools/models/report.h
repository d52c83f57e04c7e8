/* The lines the program writes for its user: failures on stderr, one line
 * each and prefixed with the program's name, and sizes as people read
 * them. */
#ifndef TARNOVOX_MODELS_REPORT_H
#define TARNOVOX_MODELS_REPORT_H

#include <stddef.h>
#include <stdint.h>

/* "tarnovox-models: NAME: TEXT" on stderr; name may be null. */
void report_error(const char *name, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

/* "NAME: TEXT" on stderr, for what the program is doing. */
void report_note(const char *name, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* bytes as "43.5 MB" (decimal units, as the hub shows sizes). */
void report_size(int64_t bytes, char *out, size_t cap);

#endif
