/* Audio sources: decoding is libsndfile's, rate conversion libsamplerate's.
 * Both kinds of source collect mono samples at their own rate in one input
 * buffer, from which the resampler (when the rate is not 16 kHz) or a plain
 * copy delivers 16 kHz samples to the caller. */
#include "audio_input.h"

#include <samplerate.h>
#include <sndfile.h>

#include <errno.h>
#include <math.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Room for one delivery of 100 ms from the highest rate accepted, 768 kHz. */
enum { INPUT_CAP = 1 << 17, FILE_READ_FRAMES = 4096 };

struct audio_source {
    SNDFILE *snd;               /* file source, else null */
    int channels;
    int64_t frames;             /* file length at its own rate, -1 unknown */
    float *frames_buf;          /* interleaved frames from libsndfile */

    int fd;                     /* raw source, else -1 */
    enum raw_format format;
    unsigned char partial[4];   /* bytes of a sample split across reads */
    int partial_len;

    int rate;
    SRC_STATE *resampler;       /* null at 16 kHz */
    float *in;                  /* mono samples at the source rate */
    int in_len;
    int input_eof;
    int ended;
};

static struct audio_source *new_source(int rate, char *err, size_t err_len)
{
    struct audio_source *s = calloc(1, sizeof *s);
    if (!s) {
        snprintf(err, err_len, "out of memory");
        return NULL;
    }
    s->fd = -1;
    s->rate = rate;
    s->frames = -1;
    s->in = malloc(INPUT_CAP * sizeof *s->in);
    if (!s->in) {
        snprintf(err, err_len, "out of memory");
        free(s);
        return NULL;
    }
    if (rate != STREAM_RATE) {
        int code = 0;
        s->resampler = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &code);
        if (!s->resampler) {
            snprintf(err, err_len, "cannot set up resampling from %d Hz: %s", rate,
                     src_strerror(code));
            free(s->in);
            free(s);
            return NULL;
        }
    }
    return s;
}

struct audio_source *audio_open_file(const char *path, char *err, size_t err_len)
{
    /* libsndfile words a missing file as a "System error"; say it plainly. */
    FILE *probe = fopen(path, "rb");
    if (!probe) {
        snprintf(err, err_len, "cannot read audio '%s': %s", path, strerror(errno));
        return NULL;
    }
    fclose(probe);
    SF_INFO info;
    memset(&info, 0, sizeof info);
    SNDFILE *snd = sf_open(path, SFM_READ, &info);
    if (!snd) {
        snprintf(err, err_len, "cannot read audio '%s': %s", path, sf_strerror(NULL));
        return NULL;
    }
    if (info.channels < 1 || info.samplerate < 1000 || info.samplerate > 768000) {
        snprintf(err, err_len, "cannot read audio '%s': unsupported layout (%d channels at %d Hz)",
                 path, info.channels, info.samplerate);
        sf_close(snd);
        return NULL;
    }
    struct audio_source *s = new_source(info.samplerate, err, err_len);
    if (s)
        s->frames_buf = malloc((size_t)FILE_READ_FRAMES * info.channels * sizeof(float));
    if (s && !s->frames_buf) {
        snprintf(err, err_len, "out of memory");
        audio_close(s);
        s = NULL;
    }
    if (!s) {
        sf_close(snd);
        return NULL;
    }
    s->snd = snd;
    s->channels = info.channels;
    if (info.frames >= 0 && info.frames < SF_COUNT_MAX)
        s->frames = info.frames;
    /* Float reads of integer files come back in -1..1, as the library wants. */
    sf_command(snd, SFC_SET_NORM_FLOAT, NULL, SF_TRUE);
    return s;
}

struct audio_source *audio_open_stdin(enum raw_format format, int rate,
                                      char *err, size_t err_len)
{
    struct audio_source *s = new_source(rate, err, err_len);
    if (!s)
        return NULL;
    s->fd = STDIN_FILENO;
    s->format = format;
    return s;
}

/* Returns 1 when samples were added, 0 when none, -1 on error. */
static int fill_from_file(struct audio_source *s, char *err, size_t err_len)
{
    int room = INPUT_CAP - s->in_len;
    sf_count_t want = room < FILE_READ_FRAMES ? room : FILE_READ_FRAMES;
    sf_count_t got = sf_readf_float(s->snd, s->frames_buf, want);
    if (got <= 0) {
        if (sf_error(s->snd) != SF_ERR_NO_ERROR) {
            snprintf(err, err_len, "cannot read audio: %s", sf_strerror(s->snd));
            return -1;
        }
        s->input_eof = 1;
        return 0;
    }
    for (sf_count_t i = 0; i < got; i++) {
        float sum = 0.0f;
        for (int c = 0; c < s->channels; c++)
            sum += s->frames_buf[i * s->channels + c];
        s->in[s->in_len++] = sum / (float)s->channels;
    }
    return 1;
}

static float raw_sample(enum raw_format format, const unsigned char *b)
{
    if (format == RAW_S16LE)
        return (float)(int16_t)(b[0] | b[1] << 8) / 32768.0f;
    uint32_t bits = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 |
                    (uint32_t)b[3] << 24;
    float v;
    memcpy(&v, &bits, sizeof v);
    return isfinite(v) ? v : 0.0f;
}

static void append_raw_bytes(struct audio_source *s, const unsigned char *bytes, size_t n)
{
    const int width = s->format == RAW_S16LE ? 2 : 4;
    for (size_t i = 0; i < n; i++) {
        s->partial[s->partial_len++] = bytes[i];
        if (s->partial_len == width) {
            s->in[s->in_len++] = raw_sample(s->format, s->partial);
            s->partial_len = 0;
        }
    }
}

/* Waits up to wait_ms for standard input; a signal ends the wait early. */
static int fill_from_stdin(struct audio_source *s, int wait_ms, char *err, size_t err_len)
{
    static unsigned char bytes[INPUT_CAP];
    const int width = s->format == RAW_S16LE ? 2 : 4;
    struct pollfd p = {s->fd, POLLIN, 0};
    int ready = poll(&p, 1, wait_ms);
    if (ready < 0 && errno != EINTR) {
        snprintf(err, err_len, "cannot read standard input: %s", strerror(errno));
        return -1;
    }
    if (ready <= 0)
        return 0;
    size_t room = (size_t)(INPUT_CAP - s->in_len) * width - s->partial_len;
    if (room > sizeof bytes)
        room = sizeof bytes;
    ssize_t got = read(s->fd, bytes, room);
    if (got < 0) {
        if (errno == EINTR || errno == EAGAIN)
            return 0;
        snprintf(err, err_len, "cannot read standard input: %s", strerror(errno));
        return -1;
    }
    if (got == 0) {
        s->input_eof = 1;   /* a trailing half sample is dropped */
        return 0;
    }
    append_raw_bytes(s, bytes, (size_t)got);
    return 1;
}

static void consume_input(struct audio_source *s, int used)
{
    s->in_len -= used;
    memmove(s->in, s->in + used, (size_t)s->in_len * sizeof *s->in);
}

static int deliver(struct audio_source *s, float *out, int max, char *err, size_t err_len)
{
    if (!s->resampler) {
        int n = s->in_len < max ? s->in_len : max;
        memcpy(out, s->in, (size_t)n * sizeof *out);
        consume_input(s, n);
        if (n == 0 && s->input_eof)
            s->ended = 1;
        return n;
    }
    SRC_DATA d;
    memset(&d, 0, sizeof d);
    d.data_in = s->in;
    d.input_frames = s->in_len;
    d.data_out = out;
    d.output_frames = max;
    d.end_of_input = s->input_eof;
    d.src_ratio = (double)STREAM_RATE / s->rate;
    int code = src_process(s->resampler, &d);
    if (code) {
        snprintf(err, err_len, "resampling failed: %s", src_strerror(code));
        return -1;
    }
    consume_input(s, (int)d.input_frames_used);
    if (d.output_frames_gen == 0 && s->input_eof && s->in_len == 0)
        s->ended = 1;
    return (int)d.output_frames_gen;
}

/* Input samples that make max output samples, with a margin for the
 * resampler's filter; reading further ahead only costs copying. */
static int input_wanted(const struct audio_source *s, int max)
{
    int64_t n = (int64_t)max * s->rate / STREAM_RATE + 256;
    return n < INPUT_CAP ? (int)n : INPUT_CAP;
}

int audio_read(struct audio_source *s, float *out, int max, int wait_ms,
               char *err, size_t err_len)
{
    while (!s->ended) {
        int filled = 0;
        if (!s->input_eof && s->in_len < input_wanted(s, max)) {
            filled = s->snd ? fill_from_file(s, err, err_len)
                            : fill_from_stdin(s, wait_ms, err, err_len);
            if (filled < 0)
                return -1;
        }
        int n = deliver(s, out, max, err, err_len);
        if (n != 0)
            return n;
        /* Nothing arrived in time, or the resampler wants more than came. */
        if (!filled && !s->input_eof)
            return 0;
    }
    return 0;
}

int audio_ended(const struct audio_source *s)
{
    return s->ended;
}

int64_t audio_length_ms(const struct audio_source *s)
{
    return s->frames < 0 ? -1 : s->frames * 1000 / s->rate;
}

void audio_close(struct audio_source *s)
{
    if (!s)
        return;
    if (s->snd)
        sf_close(s->snd);
    if (s->resampler)
        src_delete(s->resampler);
    free(s->frames_buf);
    free(s->in);
    free(s);
}
