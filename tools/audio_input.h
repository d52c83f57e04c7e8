/* Audio sources for tarnovox-stream: a file of any format libsndfile reads,
 * or raw samples on standard input, both delivered as 16 kHz mono float. */
#ifndef TARNOVOX_STREAM_AUDIO_INPUT_H
#define TARNOVOX_STREAM_AUDIO_INPUT_H

#include "options.h"

#include <stddef.h>
#include <stdint.h>

enum { STREAM_RATE = 16000 };

struct audio_source;

/* Null on failure, with the reason in err. */
struct audio_source *audio_open_file(const char *path, char *err, size_t err_len);
struct audio_source *audio_open_stdin(enum raw_format format, int rate,
                                      char *err, size_t err_len);

/* Fills out with up to max samples. Waits at most wait_ms for standard input
 * to bring data (a file is read at once). Returns the number of samples,
 * 0 when none came in time or the input has ended (see audio_ended), or -1
 * on a read error, with the reason in err. An interrupted wait returns 0. */
int audio_read(struct audio_source *s, float *out, int max, int wait_ms,
               char *err, size_t err_len);

/* True once every sample, resampler tail included, has been delivered. */
int audio_ended(const struct audio_source *s);

/* Length of the input in milliseconds at 16 kHz, or -1 when unknown. */
int64_t audio_length_ms(const struct audio_source *s);

void audio_close(struct audio_source *s);

#endif
