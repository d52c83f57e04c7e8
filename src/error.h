/* Filling the error out-struct. */
#ifndef TARNOVOX_ERROR_H
#define TARNOVOX_ERROR_H

#include "tarnovox.h"

/* Fills err (which may be null) with code and text: one line of valid
 * UTF-8, cut at a whole character to the struct's text. */
void fill_error(struct tarnovox_error *err, int32_t code, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

#endif
