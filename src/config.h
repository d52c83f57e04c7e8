/* What the library reads from the process and the environment: the
 * processors it may use, TARNOVOX_THREADS, the Silero model's place, the
 * ring's size. Pure functions, no state. */
#ifndef TARNOVOX_CONFIG_H
#define TARNOVOX_CONFIG_H

#include "tarnovox.h"

#include <stdint.h>


/* The most compute threads one decode may have: ggml starts every one of
 * them for each graph, and thousands would keep a stop from returning. */
enum { TARNOVOX_MAX_THREADS = 256 };

/* The one reading of TARNOVOX_THREADS, for the seven calls and the model
 * parameters alike: the number at the start of value, read wide so that a
 * huge one cannot wrap into the range. 1 with *threads set when it is from
 * 1 to TARNOVOX_MAX_THREADS; 0, *threads untouched, when value is null,
 * empty or anything else. */
int threads_from_env(const char *value, int32_t *threads);

/* Looks up one environment variable; null when unset. */
typedef const char *(*env_getter)(const char *name);


/* Processors in the calling thread's affinity mask (a pinned process or a
 * container's cpuset sees fewer than are online); the online count when
 * the mask cannot be read. */
long usable_processors(void);

/* True for the language texts that ask the recogniser to detect the
 * language: empty, "auto" and "AUTO". */
int language_is_auto(const char *lang);

/* True when the value of TARNOVOX_VAD switches the speech gate off. */
int vad_switched_off(const char *value);

/* The VAD model path: vad_model_env when set and not empty, else
 * "ggml-silero-v6.2.0.bin" in the directory of model_path. Newly allocated;
 * null when out of memory. */
char *vad_path_for(const char *model_path, const char *vad_model_env);

/* Where the Silero model is looked for when no path is given: beside the
 * model, then each of dirs (n of them; null entries skipped) in order.
 * Returns a newly allocated path: the first that exists(path) accepts, else
 * the one beside the model. Null when out of memory. */
char *vad_path_search(const char *model_path, const char *const *dirs, int n,
                      int (*exists)(const char *path));

/* The Silero model for a recognition model at model_path: vad_model_env
 * when set and not empty, else vad_path_search over the model folders
 * (model_folders.h), which model names are found in too. */
char *vad_path_default(const char *model_path, const char *vad_model_env);

/* Ring capacity in samples for the settled configuration. */
int32_t ring_capacity(int32_t max_utterance_ms, int32_t length_ms, int32_t step_ms);

#endif
