/*
 * tarnovox — live speech-to-text for a stream of 16 kHz mono float audio.
 *
 * One stream per process. A host starts it with a whisper.cpp model, pushes
 * samples as they arrive, polls JSON results and stops it. A background
 * decode thread cuts the audio into utterances with a speech gate and
 * decodes them; each read returns every live and final result produced
 * since the previous read, with the stream's running statistics.
 *
 * Every call may be made from any thread at any time. Start and stop calls
 * from different threads are serialised against each other. No call throws;
 * failure is reported by the return value, with the reason in
 * tarnovox_last_error().
 *
 * Configuration beyond the two start arguments comes from TARNOVOX_*
 * environment variables read at each start (see README.md).
 */
#ifndef TARNOVOX_H
#define TARNOVOX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(TARNOVOX_BUILDING)
#define TARNOVOX_API __attribute__((visibility("default")))
#else
#define TARNOVOX_API
#endif

/* Starts the stream with the whisper.cpp model at model_path (read-only, not
 * kept). step_ms is the decode step and length_ms bounds one utterance, both
 * in milliseconds; 0 or less asks for the defaults (500 and 5000). A stream
 * that is already running is stopped first, unless model_path is null or
 * empty. Returns 0 when the stream runs, -1 on failure (model missing or not
 * a model, out of memory, thread creation failed); blocks while the model
 * loads. */
TARNOVOX_API int tarnovox_start(const char *model_path, int32_t step_ms, int32_t length_ms);

/* Pushes n_samples mono 16 kHz float samples; pcm is only read during the
 * call. Never waits for decoding: when the ring is full the oldest audio is
 * overwritten and counted in "dropped_samples". Returns n_samples, or -1
 * when pcm is null, n_samples <= 0 or no stream is running. */
TARNOVOX_API int32_t tarnovox_write(const float *pcm, int32_t n_samples);

/* Returns a newly allocated NUL-terminated JSON text holding every result
 * produced since the previous read (which it removes from the library) and
 * the stream's statistics; before any start, {"error":"..."}. The caller
 * frees it with tarnovox_free_string. Returns null only when out of memory. */
TARNOVOX_API char *tarnovox_read(void);

/* Frees a text returned by tarnovox_read. Null does nothing; any other
 * pointer is undefined behaviour. */
TARNOVOX_API void tarnovox_free_string(char *text);

/* Ends the thread, decodes what is left of the open utterance as a final
 * result, and releases the models and the audio. Results not yet read stay
 * readable until the next successful start. Never fails; any number of
 * calls, at any time. */
TARNOVOX_API void tarnovox_stop(void);

/* The last error text, owned by the library and valid for the life of the
 * process: empty before the first start, "no error" after a successful one.
 * It may change at any time while a stream runs; copy it if it must stay. */
TARNOVOX_API const char *tarnovox_last_error(void);

/* The library's version text, "1.0.0"; owned by the library. */
TARNOVOX_API const char *tarnovox_version(void);

#ifdef __cplusplus
}
#endif

#endif /* TARNOVOX_H */
