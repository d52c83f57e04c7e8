/* Audio sources for tarnovox-stream: a file of any format libsndfile reads,
 * standard input (raw samples, or a WAV, FLAC or OGG stream) or a capture
 * device, all delivered as 16 kHz mono float. */
#ifndef TARNOVOX_STREAM_AUDIO_INPUT_H
#define TARNOVOX_STREAM_AUDIO_INPUT_H

#include "../common/options.h"

#include <stddef.h>
#include <stdint.h>

enum { STREAM_RATE = 16000 };

struct audio_source;

/* Null on failure, with the reason in err. */
struct audio_source *audio_open_file(const char *path, char *err, size_t err_len);
/* Reads the first bytes of standard input to tell a container from raw
 * samples, which are in format, at rate, with channels interleaved. Fails
 * when standard input ends before its first byte. */
struct audio_source *audio_open_stdin(enum raw_format format, int rate, int channels,
                                      char *err, size_t err_len);
/* name null: the default capture device; see microphone_open. */
struct audio_source *audio_open_microphone(const char *name, int keep_logs,
                                           char *err, size_t err_len);

/* "WAV", "FLAC" or "OGG" for such a stream on standard input, else null. */
const char *audio_container(const struct audio_source *s);

/* Fills out with up to max samples (a capture device: exactly max). Waits at
 * most wait_ms for standard input or the device to bring data (a file is
 * read at once). Returns the number of samples, 0 when none came in time or
 * the input has ended (see audio_ended), or -1 on a read error, with the
 * reason in err. An interrupted wait returns 0. */
int audio_read(struct audio_source *s, float *out, int max, int wait_ms,
               char *err, size_t err_len);

/* True once every sample, resampler tail included, has been delivered. */
int audio_ended(const struct audio_source *s);

/* Length of the input in milliseconds at 16 kHz, or -1 when unknown. */
int64_t audio_length_ms(const struct audio_source *s);

void audio_close(struct audio_source *s);

#endif
