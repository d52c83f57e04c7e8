/* The decode loop: takes the audio one step at a time, judges each step with
 * the speech gate, and opens, extends, splits and commits the open
 * utterance. The body of the one decode thread. */
#include "gate.h"
#include "stream.h"

#include <math.h>
#include <stdlib.h>
#include <sys/time.h>
#include <whisper.h>

struct step_block {
    float *samples;   /* null for an empty step */
    int64_t start;
    int64_t end;
    int64_t n;
    int64_t oldest;   /* oldest held position when the block was taken */
};

/* Waits on cv for at most 20 ms; mu is held on entry and on return. */
static void wait_briefly(void)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    long usec = tv.tv_usec + 20000;
    struct timespec deadline;
    deadline.tv_sec = tv.tv_sec + usec / 1000000;
    deadline.tv_nsec = (usec % 1000000) * 1000;
    pthread_cond_timedwait(&S.cv, &S.mu, &deadline);
}

/* Takes the next step out of the ring; mu is held. */
static void take_block(int64_t step, struct step_block *b)
{
    b->end = S.processed_samples + step;
    b->oldest = S.total_samples - S.ring_len;
    b->start = S.processed_samples > b->oldest ? S.processed_samples : b->oldest;
    b->n = b->end - b->start;
    b->samples = NULL;
    if (b->n > 0)
        b->samples = (float *)malloc((size_t)b->n * sizeof(float));
    if (b->samples)
        ring_copy(b->start, b->end, b->samples, &b->n);
    else
        b->n = 0;
    S.steps++;
    S.processed_samples = b->end;
}

static struct verdict silero_judge(const struct step_block *b)
{
    for (int64_t i = 0; i < b->n; i++)
        if (!isfinite(b->samples[i]))
            b->samples[i] = 0.0f;
    if (!whisper_vad_detect_speech_no_reset(S.vctx, b->samples, (int)b->n))
        return speech_from(b->start);
    return silero_verdict(whisper_vad_probs(S.vctx), whisper_vad_n_probs(S.vctx),
                          b->n, b->start, S.vad_threshold);
}

static struct verdict judge(const struct step_block *b)
{
    if (!b->samples)  /* an empty step repeats the previous verdict */
        return S.in_speech ? speech_from(b->start) : no_speech(0);
    if (S.gate == GATE_SILERO && S.vctx)
        return silero_judge(b);
    if (S.gate == GATE_ENERGY)
        return energy_verdict(b->samples, b->n, b->start, S.energy_threshold);
    return speech_from(b->start);
}

static void no_speech_step(const struct step_block *b, int64_t silence_ms)
{
    if (S.in_speech && U.active)
        commit_utterance(commit_end(b->end, silence_ms));
    pthread_mutex_lock(&S.mu);
    S.vad_skips++;
    S.in_speech = 0;
    pthread_mutex_unlock(&S.mu);
}

static void open_utterance(int64_t t0, int64_t t1)
{
    U.active = 1;
    U.id = S.next_id++;
    U.live_len = 0;
    U.live_text[0] = '\0';
    U.t0 = t0;
    U.t1 = t1;
}

static void speech_step(const struct step_block *b, int64_t speech_at,
                        int64_t pad, int64_t max_len)
{
    int64_t u0 = speech_at - pad > b->oldest ? speech_at - pad : b->oldest;
    pthread_mutex_lock(&S.mu);
    if (U.active) {
        if (u0 < U.t0)
            U.t0 = u0;
        U.t1 = b->end;
    } else {
        open_utterance(u0, b->end);
    }
    S.in_speech = 1;
    int64_t t0 = U.t0, t1 = U.t1;
    int32_t id = U.id;
    pthread_mutex_unlock(&S.mu);

    int64_t len = t1 - t0;
    if (len <= max_len) {
        if (len >= 12800)
            decode_utterance(t0, t1, id, 0);
        return;
    }
    int64_t cut = t0 + max_len;
    decode_utterance(t0, cut, id, 0);
    commit_utterance(cut);
    pthread_mutex_lock(&S.mu);
    if (S.total_samples > cut)
        open_utterance(cut, S.total_samples);
    pthread_mutex_unlock(&S.mu);
}

void *decode_thread(void *arg)
{
    (void)arg;
    const int64_t step = (int64_t)S.step_ms * 16;
    const int64_t pad = (int64_t)S.vad_pad_ms * 16;
    const int64_t max_len = (int64_t)S.max_utterance_ms * 16;
    for (;;) {
        pthread_mutex_lock(&S.mu);
        if (S.quit) {
            pthread_mutex_unlock(&S.mu);
            return NULL;
        }
        if (S.total_samples - S.processed_samples < step) {
            wait_briefly();
            pthread_mutex_unlock(&S.mu);
            continue;
        }
        struct step_block b;
        take_block(step, &b);
        pthread_mutex_unlock(&S.mu);

        struct verdict v = judge(&b);
        free(b.samples);
        if (v.speech)
            speech_step(&b, v.start, pad, max_len);
        else
            no_speech_step(&b, v.silence_ms);
    }
}
