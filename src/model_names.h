/* The names of the models tarnovox-models fetches, and the rules on them
 * that every host and binding shares: a name in any case or in its file
 * form, the nearest names to one that is none of them, and the
 * multilingual model beside an English-only one. */
#ifndef TARNOVOX_MODEL_NAMES_H
#define TARNOVOX_MODEL_NAMES_H

#include <stddef.h>

/* The known name that name stands for, matched in any case, bare
 * ("base.en") or as its file ("ggml-base.en.bin"); null for any other
 * name. */
const char *model_name_known(const char *name);

/* Up to max known names nearest to name (a misspelling, a name cut
 * short, other separators), the nearest first and equally near ones in
 * the catalogue's order; none when nothing is near enough to be meant.
 * Returns how many were put into out. */
int model_name_nearest(const char *name, const char **out, int max);

/* The same suggestion as one clause: " (did you mean A or B?)", or an
 * empty text when nothing is near. */
void model_name_suggestion(const char *name, char *out, size_t cap);

/* The multilingual model of the same size and quantisation as the known
 * English-only model name ("tiny-q8_0" for "tiny.en-q8_0"); null for a
 * name that is not a known English-only model. */
const char *model_name_multilingual(const char *name);

#endif
