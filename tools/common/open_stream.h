/* Making the one stream a host process runs: the model, then the stream on
 * it. Shared by tarnovox-stream and tarnovox-serve. */
#ifndef TARNOVOX_STREAM_OPEN_STREAM_H
#define TARNOVOX_STREAM_OPEN_STREAM_H

#include <tarnovox.h>

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Loads the model at model_path with mp and creates a stream on it with p.
 * Without an option asking for the Silero gate (silero_asked 0) the
 * library chooses it (gate auto): Silero when the model has it, else the
 * energy gate. p's gate becomes the gate in use, and warning says why it
 * is not Silero when something stood in the way, as "note: ..." for a
 * Silero model that is not installed (with the command that fetches it)
 * or "warning: ..." for one that cannot be used; otherwise warning is
 * empty. Returns TARNOVOX_OK with the stream in *out, which holds the only
 * reference to its model, or the library's code of the call that failed
 * with one line for the user in err. */
int open_stream(const char *model_path, const struct tarnovox_model_params *mp,
                struct tarnovox_params *p, int silero_asked, tarnovox_stream **out,
                char *warning, size_t warning_len, char *err, size_t err_len);

/* The two halves of open_stream, for a host that keeps the model for more
 * streams: the model's load, and a stream on a model (the model keeps the
 * caller's reference). Failures as open_stream gives them. */
int open_model(const char *model_path, const struct tarnovox_model_params *mp,
               tarnovox_model **out, char *err, size_t err_len);
int open_stream_on(tarnovox_model *model, const struct tarnovox_model_params *mp,
                   struct tarnovox_params *p, int silero_asked, tarnovox_stream **out,
                   char *warning, size_t warning_len, char *err, size_t err_len);

#ifdef __cplusplus
}
#endif

#endif
