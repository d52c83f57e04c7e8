/* The feeding loop. A file plays at the pace of its own clock unless --fast;
 * standard input and a capture device are passed on as they arrive.
 * Without a clock to follow, the written audio is kept at most
 * MAX_BACKLOG_MS ahead of what the library has taken, well inside its ring,
 * which would otherwise overwrite audio not yet decoded. */
#include "session.h"

#include <tarnovox.h>

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

enum {
    CHUNK_MS = 100,
    CHUNK = STREAM_RATE * CHUNK_MS / 1000,
    POLL_US = 100000,
    NAP_US = 20000,
    MAX_BACKLOG_MS = 10000,
    /* The ring holds at least 21 s; further behind, audio not yet decoded
     * is being overwritten. */
    BEHIND_MS = 20000
};

/* A sample beyond twice full scale is no recording's overshoot: 16-bit
 * values written as floats are the usual cause. The library clips every
 * sample to -1..1, and such input comes out as wrong words. */
static const float FAR_OUTSIDE = 2.0f;

volatile sig_atomic_t stop_signal;

int64_t monotonic_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

/* A signal ends the sleep early; callers look at stop_signal after it. */
static void sleep_until_us(int64_t when_us)
{
    struct timespec ts = {(time_t)(when_us / 1000000), (long)(when_us % 1000000) * 1000};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL);
}

static int64_t backlog_ms(const struct session *s)
{
    return s->written / (STREAM_RATE / 1000) - s->out.processed_ms;
}

/* A failed decode costs its utterance's text, not the stream: the run goes
 * on, and each new failure is told once. */
static void report_stream_error(struct session *s)
{
    struct tarnovox_error e;
    if (tarnovox_stream_last_error(s->stream, &e) == TARNOVOX_OK || !e.text[0] ||
        !strcmp(e.text, s->seen_error))
        return;
    snprintf(s->seen_error, sizeof s->seen_error, "%s", e.text);
    output_clear_live(&s->out);
    progress_clear(&s->bar);
    fprintf(stderr, "tarnovox-stream: warning: %s\n", e.text);
}

/* Only a paced file can get this far behind: other inputs wait for the
 * recogniser. The library's dropped_samples cannot tell: it counts every
 * overwrite, of decoded audio too. */
static void report_falling_behind(struct session *s)
{
    if (s->stopped || s->warned_behind || backlog_ms(s) <= BEHIND_MS)
        return;
    s->warned_behind = 1;
    output_clear_live(&s->out);
    fprintf(stderr, "tarnovox-stream: warning: the recogniser is %lld s behind real time; "
                    "audio is being lost (try --fast, --threads or a smaller model)\n",
            (long long)(backlog_ms(s) / 1000));
}

void session_poll(struct session *s)
{
    char *doc = tarnovox_stream_read(s->stream);
    if (!doc) {
        fprintf(stderr, "tarnovox-stream: warning: no result document (out of memory?)\n");
        return;
    }
    if (output_document(&s->out, doc) != 0)
        fprintf(stderr, "tarnovox-stream: warning: unexpected document: %.200s\n", doc);
    tarnovox_free_string(doc);
    report_stream_error(s);
    report_falling_behind(s);
    if (!s->stopped)
        progress_draw(&s->bar, s->out.processed_ms, monotonic_us());
}

/* Said once, at the first chunk that has such samples; a float input
 * that only overshoots a little is left alone. */
static void check_scale(struct session *s, const float *pcm, int n)
{
    if (s->warned_scale)
        return;
    float peak = 0.0f;
    for (int i = 0; i < n; i++)
        if (fabsf(pcm[i]) > peak)  /* NaN never is */
            peak = fabsf(pcm[i]);
    if (peak <= FAR_OUTSIDE)
        return;
    s->warned_scale = 1;
    output_clear_live(&s->out);
    progress_clear(&s->bar);
    fprintf(stderr, "tarnovox-stream: warning: the input has samples far outside -1..1 "
                    "(such as %.6g); the recogniser clips them to -1..1 and its text will be "
                    "wrong (16-bit values written as floats need dividing by 32768)\n",
            peak);
}

static int write_samples(struct session *s, const float *pcm, int n, char *err, size_t len)
{
    check_scale(s, pcm, n);
    int32_t taken = tarnovox_stream_write(s->stream, pcm, n);
    if (taken != n) {
        snprintf(err, len, "the stream refused audio (%s)",
                 taken == TARNOVOX_E_STOPPED ? "it has stopped" : "a bad write");
        return -1;
    }
    s->written += n;
    return 0;
}

/* When a sample is due: a live source hands over a chunk once it has been
 * spoken, so the chunk ending at sample `end` waits until then. */
static int64_t due_us(int64_t start_us, int64_t end)
{
    return start_us + end * 1000000 / STREAM_RATE;
}

int session_feed(struct session *s, char *err, size_t len)
{
    static float chunk[CHUNK];
    const int arriving = s->opt->source != INPUT_FILE;
    const int paced = !arriving && !s->opt->fast;
    const int64_t start_us = monotonic_us();
    int64_t next_poll = start_us + POLL_US;
    while (!stop_signal) {
        int64_t now = monotonic_us();
        if (now >= next_poll) {
            session_poll(s);
            next_poll = now + POLL_US;
            continue;
        }
        if (!paced && backlog_ms(s) > MAX_BACKLOG_MS) {
            sleep_until_us(now + NAP_US < next_poll ? now + NAP_US : next_poll);
            continue;
        }
        int wait_ms = arriving ? (int)((next_poll - now) / 1000) + 1 : 0;
        int n = audio_read(s->src, chunk, CHUNK, wait_ms, err, len);
        if (n < 0)
            return -1;
        if (n == 0) {
            if (audio_ended(s->src))
                break;
            continue;
        }
        if (paced)
            sleep_until_us(due_us(start_us, s->written + n));
        if (stop_signal)
            break;
        if (write_samples(s, chunk, n, err, len))
            return -1;
    }
    return 0;
}
