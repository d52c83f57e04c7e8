/* tarnovox-models get: puts known models into the model folder. */
#ifndef TARNOVOX_MODELS_GET_H
#define TARNOVOX_MODELS_GET_H

#include "catalog.h"

/* Fetches (and for whisper models, builds) each of the n models into dir,
 * or the library's folder 0 when dir is null, skipping those already there
 * with the right sha256 (without dir: in any of the library's model
 * folders). extra, when not null, is fetched too once all of them are in
 * place; its failure is a note, not a failure. Returns 0 when all the n
 * are in place, else 1. */
int get_models(const char *dir, const struct model *const *models, int n,
               const struct model *extra);

#endif
