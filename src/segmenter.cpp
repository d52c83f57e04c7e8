/* The segmenter: the stream's decode loop takes the audio out of the ring,
 * judges it with the speech gate and decides where utterances begin and
 * end; utterance.cpp carries out what it decides. The body of a stream's
 * decode thread.
 *
 * By default the gate judges one whole step at a time and an utterance ends
 * at the first step without speech. With an endpoint (endpoint_ms) the gate
 * judges every 96 ms of new audio frame by frame, and an utterance ends as
 * soon as it has been quiet for endpoint_ms; live decodes still run once a
 * step. */
#include "segmenter.h"

#include "energy_gate.h"
#include "gate.h"
#include "ring.h"
#include "stream.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <whisper.h>

enum {
    VAD_FRAME = VAD_FRAME_SAMPLES,
    ENERGY_FRAME = ENERGY_FRAME_SAMPLES,
    ENERGY_BATCH_FRAMES = 64,  /* energy frames judged or logged in one pass */
    ENERGY_BATCH = ENERGY_BATCH_FRAMES * ENERGY_FRAME,  /* their samples */
    ENDPOINT_CHUNK = 1536,   /* 96 ms: the gate's grid with an endpoint */
    QUIET_BEFORE_ENDPOINT = 1536,
    FRAGMENT_SAMPLES = 24000,  /* 1.5 s: a shorter utterance is a fragment for fragment_wait_ms */
};

struct loop_lengths {
    int64_t step;
    int64_t pad;
    int64_t max_len;
    int64_t endpoint;   /* samples; 0: the whole-step rule */
    int64_t fragment_wait; /* samples of quiet that end an utterance shorter than a fragment */
};

struct step_block {
    float *samples;   /* null for an empty step */
    int64_t start;
    int64_t end;
    int64_t n;
    int64_t oldest;   /* oldest held position when the block was taken */
};

/* Waits on cv for at most 20 ms; mu is held on entry and on return. */
static void wait_briefly(struct tarnovox_stream *st)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    long usec = tv.tv_usec + 20000;
    struct timespec deadline;
    deadline.tv_sec = tv.tv_sec + usec / 1000000;
    deadline.tv_nsec = (usec % 1000000) * 1000;
    pthread_cond_timedwait(&st->cv, &st->mu, &deadline);
}

/* Takes positions [processed_samples, processed_samples + len) out of the
 * ring, or what is still held of them; mu is held. */
static void take_block(struct tarnovox_stream *st, int64_t len, struct step_block *b)
{
    b->end = st->processed_samples + len;
    b->oldest = st->total_samples - st->ring_len;
    b->start = st->processed_samples > b->oldest ? st->processed_samples : b->oldest;
    b->n = b->end - b->start;
    b->samples = NULL;
    if (b->n > 0)
        b->samples = (float *)malloc((size_t)b->n * sizeof(float));
    if (b->samples)
        ring_copy(st, b->start, b->end, b->samples, &b->n);
    else
        b->n = 0;
    st->processed_samples = b->end;
}

static void log_frame(struct loop_state *L, int64_t t0, int64_t t1, float value)
{
    struct gate_frame *f = &L->frame_log[(L->frame_head + L->frame_count) % FRAME_LOG_CAP];
    f->t0 = t0;
    f->t1 = t1;
    f->value = value;
    if (L->frame_count < FRAME_LOG_CAP)
        L->frame_count++;
    else
        L->frame_head = (L->frame_head + 1) % FRAME_LOG_CAP;
}

static void log_energy_frames(struct loop_state *L, const struct step_block *b)
{
    struct gate_frame f[ENERGY_BATCH_FRAMES];
    for (int64_t at = 0; at + ENERGY_FRAME <= b->n; at += ENERGY_BATCH) {
        int64_t part = b->n - at < ENERGY_BATCH ? b->n - at : (int64_t)ENERGY_BATCH;
        int64_t k = energy_frames(b->samples + at, part, b->start + at, f);
        for (int64_t i = 0; i < k; i++)
            log_frame(L, f[i].t0, f[i].t1, f[i].value);
    }
}

/* whisper.cpp's detection; an exception from it counts as a failed one,
 * which the gate treats as speech. */
static bool detect_speech(struct tarnovox_stream *st, float *x, int64_t n)
{
    try {
        return whisper_vad_detect_speech_no_reset(st->vctx, x, (int)n);
    } catch (...) {
        return false;
    }
}

static struct verdict silero_judge(struct tarnovox_stream *st, const struct step_block *b)
{
    struct loop_state *L = &st->loop;
    /* Steps shorter than one Silero window are gathered until a whole
     * window is there, so the model sees the stream once, in order; until
     * then a step repeats the previous verdict. */
    if (b->n < VAD_FRAME) {
        if (L->short_n > 0 && L->short_at_samples + L->short_n != b->start)
            L->short_n = 0;  /* the ring overwrote what lay between */
        if (L->short_n == 0)
            L->short_at_samples = b->start;
        memcpy(L->short_steps + L->short_n, b->samples, (size_t)b->n * sizeof *b->samples);
        L->short_n += b->n;
        if (L->short_n < VAD_FRAME)
            return st->in_speech ? speech_from(b->start) : no_speech(0);
        struct step_block whole = {L->short_steps, L->short_at_samples,
                                   L->short_at_samples + VAD_FRAME, VAD_FRAME, b->oldest};
        L->short_n -= VAD_FRAME;
        struct verdict v = silero_judge(st, &whole);
        memmove(L->short_steps, L->short_steps + VAD_FRAME,
                (size_t)L->short_n * sizeof *L->short_steps);
        L->short_at_samples += VAD_FRAME;
        if (v.speech && v.start < b->start)
            v.start = b->start;
        return v;
    }
    if (!detect_speech(st, b->samples, b->n))
        return speech_from(b->start);
    const float *probs = whisper_vad_probs(st->vctx);
    int n_probs = whisper_vad_n_probs(st->vctx);
    struct verdict v = silero_verdict(probs, n_probs, b->n, b->start, st->cfg.vad_threshold);
    if (n_probs > 0 && probs) {
        int64_t frame = ms_to_samples(silero_frame_ms(b->n, n_probs));
        for (int k = 0; k < n_probs; k++) {
            int64_t t0 = b->start + k * frame;
            log_frame(L, t0, t0 + frame < b->end ? t0 + frame : b->end, probs[k]);
        }
    }
    return v;
}

/* The energy gate over a whole step, ENERGY_BATCH_FRAMES frames at a
 * time; its levels are the frame log's. A step shorter than a frame is
 * judged as one frame, in the first pass. */
static struct verdict energy_judge(struct tarnovox_stream *st, const struct step_block *b)
{
    struct loop_state *L = &st->loop;
    struct gate_frame f[ENERGY_BATCH_FRAMES];
    struct verdict first = no_speech(0);
    int64_t quiet_ms = 0;
    for (int64_t at = 0; at == 0 || at + ENERGY_FRAME <= b->n; at += ENERGY_BATCH) {
        int64_t part = b->n - at < ENERGY_BATCH ? b->n - at : (int64_t)ENERGY_BATCH;
        int64_t k;
        struct verdict v = energy_gate_block(&L->energy, b->samples + at, part, b->start + at,
                                             st->cfg.energy_threshold, f, &k);
        for (int64_t i = 0; i < k; i++)
            log_frame(L, f[i].t0, f[i].t1, f[i].value);
        if (v.speech && !first.speech)
            first = v;
        quiet_ms += v.speech ? 0 : v.silence_ms;
    }
    return first.speech ? first : no_speech(quiet_ms);
}

static struct verdict judge(struct tarnovox_stream *st, const struct step_block *b)
{
    if (!b->samples)  /* an empty step repeats the previous verdict */
        return st->in_speech ? speech_from(b->start) : no_speech(0);
    if (st->cfg.gate == TARNOVOX_GATE_SILERO && st->vctx) {
        clean_samples(b->samples, b->n);
        return silero_judge(st, b);
    }
    if (st->cfg.gate == TARNOVOX_GATE_ENERGY)
        return energy_judge(st, b);
    log_energy_frames(&st->loop, b);
    return speech_from(b->start);
}

static void no_speech_step(struct tarnovox_stream *st, const struct step_block *b,
                           int64_t silence_ms)
{
    if (st->in_speech && st->u.active)
        commit_utterance(st, commit_end(b->end, silence_ms));
    pthread_mutex_lock(&st->mu);
    st->vad_skips++;
    st->in_speech = 0;
    pthread_mutex_unlock(&st->mu);
}

static void speech_step(struct tarnovox_stream *st, const struct step_block *b,
                        int64_t speech_at, const struct loop_lengths *L)
{
    int64_t u0 = speech_at - L->pad > b->oldest ? speech_at - L->pad : b->oldest;
    extend_utterance(st, u0, b->end);
    pthread_mutex_lock(&st->mu);
    int64_t len = st->u.t1_samples - st->u.t0_samples;
    pthread_mutex_unlock(&st->mu);
    if (len <= L->max_len)
        live_decode(st);
    else
        cut_long_utterance(st);
}

/* One whole step, judged at once. */
static void whole_step(struct tarnovox_stream *st, struct step_block *b,
                       const struct loop_lengths *L)
{
    struct verdict v = judge(st, b);
    free(b->samples);
    b->samples = NULL;
    if (v.speech)
        speech_step(st, b, v.start, L);
    else
        no_speech_step(st, b, v.silence_ms);
}

/* The quiet after which the final is decoded ahead of the endpoint. */
static int64_t early_quiet(const struct loop_lengths *L)
{
    int64_t q = L->endpoint / 3;
    return q < ENDPOINT_CHUNK ? (int64_t)ENDPOINT_CHUNK : q;
}

/* The quiet that ends the open utterance: the endpoint, or the shorter
 * quiet of the early decode in the last third of the utterance's length
 * (at most CUT_SEARCH), so that a long one ends at the next short pause
 * rather than at a cut made later at the limit. The utterance is this
 * thread's. */
static int64_t endpoint_for(const struct tarnovox_stream *st, int64_t t1,
                            const struct loop_lengths *L)
{
    int64_t near = L->max_len / 3 < CUT_SEARCH ? L->max_len / 3 : (int64_t)CUT_SEARCH;
    if (t1 - st->u.t0_samples >= L->max_len - near)
        return early_quiet(L);
    /* A fragment ("ask not", then a dramatic pause) waits for the speech
     * that may follow, to be decoded with it. */
    if (L->fragment_wait > L->endpoint &&
        st->loop.last_speech_end_samples - st->u.t0_samples < FRAGMENT_SAMPLES)
        return L->fragment_wait;
    return L->endpoint;
}

/* Endpoint rule, one gate frame at a time: the frame ends at t1; speech
 * heard in it began at from, which the energy gate may place frames back. */
static void endpoint_frame(struct tarnovox_stream *st, int64_t from, int64_t t1, int speech,
                           int64_t oldest, const struct loop_lengths *L)
{
    struct loop_state *S = &st->loop;
    struct utterance *u = &st->u;
    if (speech) {
        S->last_speech_end_samples = t1;
        S->step_heard = 1;
    }
    pthread_mutex_lock(&st->mu);
    if (speech && !u->active) {
        int64_t u0 = from - L->pad > oldest ? from - L->pad : oldest;
        open_utterance(st, u0, t1);
        st->in_speech = 1;
    }
    int open = u->active;
    if (open)
        u->t1_samples = t1;
    pthread_mutex_unlock(&st->mu);
    if (!open)
        return;
    int64_t quiet = t1 - S->last_speech_end_samples;
    if (speech)
        u->early_at_samples = -1;
    if (quiet >= endpoint_for(st, t1, L)) {
        /* The final window ends where the early decode's did, whether or
         * not that decode ran (it does not while audio waits): the same
         * audio gives the same final at any pace, and a final over the
         * early window takes its text. */
        int64_t early = u->early_at_samples;
        commit_utterance(st, early > 0 ? early : t1);
        u->early_at_samples = -1;
        pthread_mutex_lock(&st->mu);
        st->in_speech = 0;
        pthread_mutex_unlock(&st->mu);
    } else if (quiet >= early_quiet(L) && u->early_at_samples < 0) {
        u->early_at_samples = t1;
        early_decode(st, t1);
    }
}

/* Frames of the block, with the part frame carried over from the previous
 * block in front; calls endpoint_frame on each whole frame. */
static void endpoint_block(struct tarnovox_stream *st, struct step_block *b,
                           const struct loop_lengths *L)
{
    struct loop_state *S = &st->loop;
    int silero = st->cfg.gate == TARNOVOX_GATE_SILERO && st->vctx;
    int64_t frame = silero ? VAD_FRAME : ENERGY_FRAME;
    if (!b->samples || S->carry_at_samples + S->carry_n != b->start)
        S->carry_n = 0;  /* the ring overwrote what lay between */
    if (!b->samples)
        return;
    clean_samples(b->samples, b->n);
    int64_t total = S->carry_n + b->n;
    float *x = (float *)malloc((size_t)total * sizeof *x);
    if (!x) {
        S->carry_n = 0;
        return;
    }
    memcpy(x, S->carry, (size_t)S->carry_n * sizeof *x);
    memcpy(x + S->carry_n, b->samples, (size_t)b->n * sizeof *x);
    int64_t base = b->start - S->carry_n;
    int64_t frames = total / frame;
    const float *probs = NULL;
    int n_probs = 0;
    if (silero && frames > 0 && detect_speech(st, x, frames * frame)) {
        probs = whisper_vad_probs(st->vctx);
        n_probs = whisper_vad_n_probs(st->vctx);
    }
    for (int64_t k = 0; k < frames; k++) {
        int64_t t0 = base + k * frame;
        float value;
        int speech;
        int64_t from = t0;
        if (silero) {
            /* No probability for the frame: speech, as a failed detection. */
            value = (probs && k < n_probs) ? probs[k] : 1.0f;
            speech = value > st->cfg.vad_threshold;
        } else if (st->cfg.gate == TARNOVOX_GATE_ENERGY) {
            struct energy_frame f = energy_gate_frame(&S->energy, x + k * frame, (int)frame, t0,
                                                      st->cfg.energy_threshold);
            value = f.level;
            speech = f.speech;
            from = f.start;
        } else {
            value = mean_abs(x + k * frame, frame);
            speech = 1;
        }
        log_frame(S, t0, t0 + frame, value);
        endpoint_frame(st, from, t0 + frame, speech, b->oldest, L);
    }
    S->carry_n = total - frames * frame;
    S->carry_at_samples = base + frames * frame;
    memcpy(S->carry, x + frames * frame, (size_t)S->carry_n * sizeof *x);
    free(x);
    free(b->samples);
    b->samples = NULL;

    pthread_mutex_lock(&st->mu);
    int long_one = st->u.active && st->u.t1_samples - st->u.t0_samples > L->max_len;
    pthread_mutex_unlock(&st->mu);
    if (long_one)
        cut_long_utterance(st);
}

/* Counts the whole steps that the block completed; a live decode follows
 * the newest. */
static void endpoint_steps(struct tarnovox_stream *st, const struct step_block *b,
                           const struct loop_lengths *L)
{
    struct loop_state *S = &st->loop;
    int crossed = 0;
    pthread_mutex_lock(&st->mu);
    while (b->end >= S->step_end_samples) {
        st->steps++;
        if (!S->step_heard)
            st->vad_skips++;
        S->step_heard = 0;
        S->step_end_samples += L->step;
        crossed = 1;
    }
    pthread_mutex_unlock(&st->mu);
    /* Quiet at the end of the utterance: the endpoint may be a frame or
     * two away, and its final would wait behind a live decode that shows
     * no new words. */
    if (crossed && b->end - S->last_speech_end_samples >= QUIET_BEFORE_ENDPOINT) {
        pthread_mutex_lock(&st->mu);
        if (st->u.active)
            st->live_skips++;
        pthread_mutex_unlock(&st->mu);
        return;
    }
    if (crossed)
        live_decode(st);
}

static void reset_loop(struct loop_state *S, const struct loop_lengths *L)
{
    S->frame_head = S->frame_count = 0;
    S->carry_n = 0;
    S->carry_at_samples = 0;
    S->short_n = 0;
    S->short_at_samples = 0;
    S->last_speech_end_samples = 0;
    energy_gate_init(&S->energy);
    S->language[0] = '\0';
    S->step_end_samples = L->step;
    S->step_heard = 0;
}

static struct loop_lengths lengths_of_stream(const struct tarnovox_stream *st)
{
    struct loop_lengths L;
    L.step = ms_to_samples(st->cfg.step_ms);
    L.pad = ms_to_samples(st->cfg.vad_pad_ms);
    L.max_len = ms_to_samples(st->cfg.max_utterance_ms);
    L.endpoint = st->cfg.gate == TARNOVOX_GATE_OFF ? 0 : ms_to_samples(st->cfg.endpoint_ms);
    L.fragment_wait = L.endpoint ? ms_to_samples(st->cfg.fragment_wait_ms) : 0;
    return L;
}

/* Takes up to len samples and carries out what they hold. */
static void run_block(struct tarnovox_stream *st, int64_t len, const struct loop_lengths *L)
{
    struct step_block b;
    pthread_mutex_lock(&st->mu);
    take_block(st, len, &b);
    if (!L->endpoint)
        st->steps++;
    pthread_mutex_unlock(&st->mu);
    if (L->endpoint) {
        endpoint_block(st, &b, L);
        endpoint_steps(st, &b, L);
    } else {
        whole_step(st, &b, L);
    }
    free(b.samples);
}

void *decode_thread(void *arg)
{
    struct tarnovox_stream *st = (struct tarnovox_stream *)arg;
    struct loop_lengths L = lengths_of_stream(st);
    reset_loop(&st->loop, &L);
    st->u.early_at_samples = -1;
    st->loop.draining = 0;
    const int64_t want = L.endpoint ? (int64_t)ENDPOINT_CHUNK : L.step;
    for (;;) {
        pthread_mutex_lock(&st->mu);
        if (st->quit) {
            pthread_mutex_unlock(&st->mu);
            return NULL;
        }
        int64_t waiting = st->total_samples - st->processed_samples;
        if (waiting < want) {
            wait_briefly(st);
            pthread_mutex_unlock(&st->mu);
            continue;
        }
        pthread_mutex_unlock(&st->mu);
        /* Only this thread moves processed_samples, so waiting only grows
         * between the test and the take. */
        run_block(st, L.endpoint && waiting < L.step ? waiting : L.step, &L);
    }
}

void drain_waiting_audio(struct tarnovox_stream *st)
{
    struct loop_lengths L = lengths_of_stream(st);
    st->loop.draining = 1;
    for (;;) {
        pthread_mutex_lock(&st->mu);
        int64_t waiting = st->total_samples - st->processed_samples;
        pthread_mutex_unlock(&st->mu);
        if (waiting <= 0)
            break;
        run_block(st, waiting < L.step ? waiting : L.step, &L);
    }
    st->loop.draining = 0;
}
