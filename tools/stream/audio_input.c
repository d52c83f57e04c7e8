/* Audio sources: decoding is libsndfile's, rate conversion libsamplerate's.
 * Files, streams and raw input collect mono samples at their own rate in
 * one input buffer, from which the resampler (when the rate is not 16 kHz)
 * or a plain copy delivers 16 kHz samples to the caller. A capture device
 * delivers 16 kHz already. */
#include "audio_input.h"

#include "microphone.h"
#include "pipe_file.h"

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
enum { INPUT_CAP = 1 << 17, FILE_READ_FRAMES = 4096, MAX_RAW_CHANNELS = 64, MAGIC_LEN = 4 };

struct audio_source {
    SNDFILE *snd;               /* file or stream source, else null */
    struct pipe_file *pipe;     /* a stream's standard input, else null */
    const char *container;      /* a stream's kind */
    int channels;
    int64_t frames;             /* file length at its own rate, -1 unknown */
    float *frames_buf;          /* interleaved frames from libsndfile */

    int fd;                     /* raw source, else -1 */
    enum raw_format format;
    unsigned char partial[4 * MAX_RAW_CHANNELS];  /* a frame split across reads */
    int partial_len;

    struct microphone *mic;     /* capture source, else null */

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

/* Takes over snd, which is closed on failure; what names the input in
 * messages. */
static struct audio_source *adopt_sndfile(SNDFILE *snd, const SF_INFO *info, const char *what,
                                          char *err, size_t err_len)
{
    if (info->channels < 1 || info->samplerate < 1000 || info->samplerate > 768000) {
        snprintf(err, err_len, "cannot read %s: unsupported layout (%d channels at %d Hz)",
                 what, info->channels, info->samplerate);
        sf_close(snd);
        return NULL;
    }
    struct audio_source *s = new_source(info->samplerate, err, err_len);
    if (s)
        s->frames_buf = malloc((size_t)FILE_READ_FRAMES * info->channels * sizeof(float));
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
    s->channels = info->channels;
    if (info->frames >= 0 && info->frames < SF_COUNT_MAX)
        s->frames = info->frames;
    /* Float reads of integer files come back in -1..1, as the library wants. */
    sf_command(snd, SFC_SET_NORM_FLOAT, NULL, SF_TRUE);
    return s;
}

struct audio_source *audio_open_file(const char *path, char *err, size_t err_len)
{
    /* libsndfile words a missing file as a "System error"; say it plainly. */
    FILE *probe = fopen(path, "rb");
    char what[64 + 4096];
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
    snprintf(what, sizeof what, "audio '%s'", path);
    return adopt_sndfile(snd, &info, what, err, err_len);
}

/* The first bytes of the containers libsndfile can read from a pipe. */
static const char *container_of(const unsigned char *head, size_t n)
{
    static const struct { const char magic[MAGIC_LEN + 1]; const char *name; } KNOWN[] = {
        {"RIFF", "WAV"}, {"RF64", "WAV"}, {"fLaC", "FLAC"}, {"OggS", "OGG"},
    };
    for (size_t i = 0; n == MAGIC_LEN && i < sizeof KNOWN / sizeof KNOWN[0]; i++)
        if (!memcmp(head, KNOWN[i].magic, MAGIC_LEN))
            return KNOWN[i].name;
    return NULL;
}

/* Returns the number of bytes read (fewer at the end of input), or -1. */
static ssize_t read_head(unsigned char *head, size_t want, char *err, size_t err_len)
{
    size_t n = 0;
    while (n < want) {
        ssize_t got = read(STDIN_FILENO, head + n, want - n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            snprintf(err, err_len, "cannot read standard input: %s", strerror(errno));
            return -1;
        }
        if (got == 0)
            break;
        n += (size_t)got;
    }
    return (ssize_t)n;
}

static struct audio_source *open_stream(const unsigned char *head, const char *container,
                                        char *err, size_t err_len)
{
    struct pipe_file *pipe = pipe_file_new(STDIN_FILENO, head, MAGIC_LEN);
    if (!pipe) {
        snprintf(err, err_len, "out of memory");
        return NULL;
    }
    SF_INFO info;
    memset(&info, 0, sizeof info);
    SNDFILE *snd = pipe_file_open(pipe, &info);
    if (!snd) {
        snprintf(err, err_len, "cannot read the %s stream on standard input: %s", container,
                 pipe_file_error(pipe) ? strerror(pipe_file_error(pipe)) : sf_strerror(NULL));
        pipe_file_free(pipe);
        return NULL;
    }
    char what[64];
    snprintf(what, sizeof what, "the %s stream on standard input", container);
    struct audio_source *s = adopt_sndfile(snd, &info, what, err, err_len);
    if (!s) {
        pipe_file_free(pipe);
        return NULL;
    }
    s->pipe = pipe;
    s->container = container;
    s->frames = -1;  /* a header's length is what the writer hoped for */
    return s;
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

static int raw_frame_bytes(const struct audio_source *s)
{
    return (s->format == RAW_S16LE ? 2 : 4) * s->channels;
}

static void append_raw_bytes(struct audio_source *s, const unsigned char *bytes, size_t n)
{
    const int width = s->format == RAW_S16LE ? 2 : 4, frame = raw_frame_bytes(s);
    for (size_t i = 0; i < n; i++) {
        s->partial[s->partial_len++] = bytes[i];
        if (s->partial_len < frame)
            continue;
        float sum = 0.0f;
        for (int c = 0; c < s->channels; c++)
            sum += raw_sample(s->format, s->partial + c * width);
        s->in[s->in_len++] = sum / (float)s->channels;
        s->partial_len = 0;
    }
}

/* An empty standard input is the mark of a producer that failed (arecord
 * without a device, say), not of a silent recording. */
struct audio_source *audio_open_stdin(enum raw_format format, int rate, int channels,
                                      char *err, size_t err_len)
{
    unsigned char head[MAGIC_LEN];
    ssize_t n = read_head(head, sizeof head, err, err_len);
    if (n < 0)
        return NULL;
    if (n == 0) {
        snprintf(err, err_len, "standard input is empty: no audio came");
        return NULL;
    }
    const char *container = container_of(head, (size_t)n);
    if (container)
        return open_stream(head, container, err, err_len);
    struct audio_source *s = new_source(rate, err, err_len);
    if (!s)
        return NULL;
    s->fd = STDIN_FILENO;
    s->format = format;
    s->channels = channels;
    append_raw_bytes(s, head, (size_t)n);
    return s;
}

struct audio_source *audio_open_microphone(const char *name, int keep_logs,
                                           char *err, size_t err_len)
{
    struct microphone *mic = microphone_open(name, keep_logs, err, err_len);
    if (!mic)
        return NULL;
    struct audio_source *s = new_source(STREAM_RATE, err, err_len);
    if (!s) {
        microphone_close(mic);
        return NULL;
    }
    s->mic = mic;
    return s;
}

const char *audio_container(const struct audio_source *s)
{
    return s->container;
}

/* A stream on standard input is read in pieces of 100 ms, each once the
 * pipe has something, so that a live producer is not waited for longer. */
static sf_count_t frames_to_read(const struct audio_source *s, int wait_ms, int *ready)
{
    int room = INPUT_CAP - s->in_len;
    sf_count_t want = room < FILE_READ_FRAMES ? room : FILE_READ_FRAMES;
    *ready = 1;
    if (!s->pipe)
        return want;
    if (want > s->rate / 10)
        want = s->rate / 10;
    if (!pipe_file_has_buffered(s->pipe)) {
        struct pollfd p = {STDIN_FILENO, POLLIN, 0};
        *ready = poll(&p, 1, wait_ms) > 0;
    }
    return want;
}

/* Returns 1 when samples were added, 0 when none, -1 on error. */
static int fill_from_sndfile(struct audio_source *s, int wait_ms, char *err, size_t err_len)
{
    int ready;
    sf_count_t want = frames_to_read(s, wait_ms, &ready);
    if (!ready)
        return 0;
    sf_count_t got = sf_readf_float(s->snd, s->frames_buf, want);
    if (got <= 0) {
        if (s->pipe && pipe_file_error(s->pipe)) {
            snprintf(err, err_len, "cannot read standard input: %s",
                     strerror(pipe_file_error(s->pipe)));
            return -1;
        }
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

/* Waits up to wait_ms for standard input; a signal ends the wait early. */
static int fill_from_stdin(struct audio_source *s, int wait_ms, char *err, size_t err_len)
{
    static unsigned char bytes[INPUT_CAP];
    struct pollfd p = {s->fd, POLLIN, 0};
    int ready = poll(&p, 1, wait_ms);
    if (ready < 0 && errno != EINTR) {
        snprintf(err, err_len, "cannot read standard input: %s", strerror(errno));
        return -1;
    }
    if (ready <= 0)
        return 0;
    size_t room = (size_t)(INPUT_CAP - s->in_len) * raw_frame_bytes(s) - s->partial_len;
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
        s->input_eof = 1;   /* a trailing incomplete frame is dropped */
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
    if (s->mic)
        return microphone_read(s->mic, out, max, wait_ms, err, err_len);
    while (!s->ended) {
        int filled = 0;
        if (!s->input_eof && s->in_len < input_wanted(s, max)) {
            filled = s->snd ? fill_from_sndfile(s, wait_ms, err, err_len)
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
    pipe_file_free(s->pipe);
    microphone_close(s->mic);
    if (s->resampler)
        src_delete(s->resampler);
    free(s->frames_buf);
    free(s->in);
    free(s);
}
