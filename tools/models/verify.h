/* tarnovox-models verify: installed models against the table. */
#ifndef TARNOVOX_MODELS_VERIFY_H
#define TARNOVOX_MODELS_VERIFY_H

#include "catalog.h"

/* Checks the n models (every installed known model when n is 0), in dir
 * or where list_locate finds them; a line each. Returns 0 when all are
 * right, 1 when one is wrong, unreadable or (when named) not installed. */
int verify_models(const char *dir, const struct model *const *models, int n);

#endif
