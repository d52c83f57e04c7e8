/* The settings table: every stream setting's name, type, range, default and
 * help, and the one parser of their texts, used by tarnovox_params_set,
 * the environment overlay and the checks of stream creation. */
#ifndef TARNOVOX_PARAMS_H
#define TARNOVOX_PARAMS_H

#include "config.h"
#include "tarnovox.h"

#include <stddef.h>

/* Overlays the TARNOVOX_ variables read through get on p, leniently, as
 * tarnovox_start reads them: the number at the start of a text, a value
 * out of range or an empty text keeps the field. */
void params_overlay_env(struct tarnovox_params *p, env_getter get);

/* p as a whole struct of this version in out (a host's older, smaller
 * struct gets the defaults of the fields it lacks), every field checked
 * against the table; TARNOVOX_OK, or the code with err filled. */
int params_complete(const struct tarnovox_params *p, struct tarnovox_params *out,
                    struct tarnovox_error *err);

/* The canonical code of lang ("en" for "EN" or "English", "auto" for any
 * case of auto) into out; 1, or 0 for a language the recogniser does not
 * know. */
int language_code(const char *lang, char *out, size_t cap);

/* The name of the gate a stream hears with, as the settings name it:
 * silero, energy, or off for any other value. */
const char *gate_in_use_name(int32_t gate);


#endif
