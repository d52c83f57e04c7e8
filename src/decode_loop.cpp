/* The decode loop: takes the audio out of the ring, judges it with the
 * speech gate, and opens, extends, splits and commits the open utterance.
 * The body of the one decode thread.
 *
 * By default the gate judges one whole step at a time and an utterance ends
 * at the first step without speech. With an endpoint (endpoint_ms) the gate
 * judges every 96 ms of new audio frame by frame, and an utterance ends as
 * soon as it has been quiet for endpoint_ms; live decodes still run once a
 * step. */
#include "gate.h"
#include "stream.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <whisper.h>

enum {
    MIN_LIVE = 12800,        /* 0.8 s: shorter utterances get no live decode */
    VAD_FRAME = 512,         /* one Silero frame, 32 ms */
    ENERGY_FRAME = 320,      /* one energy frame, 20 ms */
    ENDPOINT_CHUNK = 1536,   /* 96 ms: the gate's grid with an endpoint */
    CUT_SEARCH = 48000,      /* a length cut looks 3 s back from the limit */
    QUIET_BEFORE_ENDPOINT = 1536,
    FRAME_LOG_CAP = 4096,
};

struct loop_lengths {
    int64_t step;
    int64_t pad;
    int64_t max_len;
    int64_t endpoint;   /* samples; 0: the whole-step rule */
};

struct step_block {
    float *samples;   /* null for an empty step */
    int64_t start;
    int64_t end;
    int64_t n;
    int64_t oldest;   /* oldest held position when the block was taken */
};

/* The gate frames of the recent audio, for the search of a pause to cut
 * at; a ring of the newest FRAME_LOG_CAP frames. */
static struct gate_frame frame_log[FRAME_LOG_CAP];
static int frame_head, frame_count;

/* With an endpoint: the part of a gate frame left over from the previous
 * block, judged once the rest has arrived; the end of the newest speech
 * frame; where the current step ends, and whether it held speech. */
static float carry[VAD_FRAME];
static int64_t carry_n, carry_at;
static int64_t last_speech_end;
/* Steps shorter than a Silero window, gathered for the whole-step gate. */
static float short_steps[2 * VAD_FRAME];
static int64_t short_n, short_at;
static int64_t early_at;    /* where the quiet after the newest speech reached the
                               early decode's length, or -1 */

/* Set while stop drains the ring: finals only, no live decodes. */
static int draining;
static int64_t step_end;
static int step_heard;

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

/* Takes positions [processed_samples, processed_samples + len) out of the
 * ring, or what is still held of them; mu is held. */
static void take_block(int64_t len, struct step_block *b)
{
    b->end = S.processed_samples + len;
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
    S.processed_samples = b->end;
}

static void log_frame(int64_t t0, int64_t t1, float value)
{
    struct gate_frame *f = &frame_log[(frame_head + frame_count) % FRAME_LOG_CAP];
    f->t0 = t0;
    f->t1 = t1;
    f->value = value;
    if (frame_count < FRAME_LOG_CAP)
        frame_count++;
    else
        frame_head = (frame_head + 1) % FRAME_LOG_CAP;
}

static void log_energy_frames(const struct step_block *b)
{
    struct gate_frame f[64];
    for (int64_t at = 0; at + ENERGY_FRAME <= b->n; at += 64 * ENERGY_FRAME) {
        int64_t part = b->n - at < 64 * ENERGY_FRAME ? b->n - at : 64 * ENERGY_FRAME;
        int64_t k = energy_frames(b->samples + at, part, b->start + at, f);
        for (int64_t i = 0; i < k; i++)
            log_frame(f[i].t0, f[i].t1, f[i].value);
    }
}

/* whisper.cpp's detection; an exception from it counts as a failed one,
 * which the gate treats as speech. */
static bool detect_speech(float *x, int64_t n)
{
    try {
        return whisper_vad_detect_speech_no_reset(S.vctx, x, (int)n);
    } catch (...) {
        return false;
    }
}

static struct verdict silero_judge(const struct step_block *b)
{
    /* Steps shorter than one Silero window are gathered until a whole
     * window is there, so the model sees the stream once, in order; until
     * then a step repeats the previous verdict. */
    if (b->n < VAD_FRAME) {
        if (short_n > 0 && short_at + short_n != b->start)
            short_n = 0;  /* the ring overwrote what lay between */
        if (short_n == 0)
            short_at = b->start;
        memcpy(short_steps + short_n, b->samples, (size_t)b->n * sizeof *b->samples);
        short_n += b->n;
        if (short_n < VAD_FRAME)
            return S.in_speech ? speech_from(b->start) : no_speech(0);
        struct step_block whole = {short_steps, short_at, short_at + VAD_FRAME, VAD_FRAME,
                                   b->oldest};
        short_n -= VAD_FRAME;
        struct verdict v = silero_judge(&whole);
        memmove(short_steps, short_steps + VAD_FRAME, (size_t)short_n * sizeof *short_steps);
        short_at += VAD_FRAME;
        if (v.speech && v.start < b->start)
            v.start = b->start;
        return v;
    }
    if (!detect_speech(b->samples, b->n))
        return speech_from(b->start);
    const float *probs = whisper_vad_probs(S.vctx);
    int n_probs = whisper_vad_n_probs(S.vctx);
    struct verdict v = silero_verdict(probs, n_probs, b->n, b->start, S.vad_threshold);
    if (n_probs > 0 && probs) {
        int64_t frame = 16 * silero_frame_ms(b->n, n_probs);
        for (int k = 0; k < n_probs; k++) {
            int64_t t0 = b->start + k * frame;
            log_frame(t0, t0 + frame < b->end ? t0 + frame : b->end, probs[k]);
        }
    }
    return v;
}

static struct verdict judge(const struct step_block *b)
{
    if (!b->samples)  /* an empty step repeats the previous verdict */
        return S.in_speech ? speech_from(b->start) : no_speech(0);
    if (S.gate == GATE_SILERO && S.vctx) {
        clean_samples(b->samples, b->n);
        return silero_judge(b);
    }
    log_energy_frames(b);
    if (S.gate == GATE_ENERGY)
        return energy_verdict(b->samples, b->n, b->start, S.energy_threshold);
    return speech_from(b->start);
}

/* mu is held. */
static void open_utterance(int64_t t0, int64_t t1)
{
    U.active = 1;
    U.id = S.next_id++;
    U.live_len = 0;
    U.live_text[0] = '\0';
    U.live_valid = 0;
    U.live_end = -1;
    U.prompt[0] = '\0';
    U.t0 = t0;
    U.t1 = t1;
    early_at = -1;
}

/* Where to cut an utterance that has reached its limit: the deepest pause
 * within CUT_SEARCH samples before the limit, else the limit itself. */
static int64_t cut_position(int64_t t0, int64_t limit, int *in_pause)
{
    static struct gate_frame f[FRAME_LOG_CAP];
    int64_t lo = limit - CUT_SEARCH > t0 ? limit - CUT_SEARCH : t0;
    int n = 0;
    for (int i = 0; i < frame_count; i++) {
        const struct gate_frame *g = &frame_log[(frame_head + i) % FRAME_LOG_CAP];
        if (g->t0 >= lo && g->t1 <= limit)
            f[n++] = *g;
    }
    int silero = S.gate == GATE_SILERO && S.vctx;
    struct pause p = deepest_pause(f, n, silero ? 3 : 4, lo, limit);
    float threshold = silero ? S.vad_threshold : S.energy_threshold;
    *in_pause = p.found && p.depth <= threshold;
    return p.found && p.at > t0 ? p.at : limit;
}

/* The open utterance has grown past the limit: commits the part before a
 * cut and reopens the rest under the next id, as often as the limit
 * requires. */
static void split_long_utterance(const struct loop_lengths *L)
{
    for (;;) {
        pthread_mutex_lock(&S.mu);
        int64_t t0 = U.t0, t1 = U.t1;
        int32_t id = U.id;
        int active = U.active;
        pthread_mutex_unlock(&S.mu);
        if (!active || t1 - t0 <= L->max_len)
            return;
        int in_pause;
        int64_t cut = cut_position(t0, t0 + L->max_len, &in_pause);
        /* The live decode of the part is taken as its final at once. */
        if (!draining)
            decode_utterance(t0, cut, id, 0);
        commit_utterance(cut);
        char prompt[SPLIT_PROMPT_CAP] = "";
        if (S.split_context)
            split_prompt(prompt);
        pthread_mutex_lock(&S.mu);
        if (in_pause)
            S.pause_splits++;
        else
            S.forced_splits++;
        if (t1 > cut) {
            open_utterance(cut, t1);
            memcpy(U.prompt, prompt, sizeof prompt);
        }
        pthread_mutex_unlock(&S.mu);
    }
}

/* A live decode of the open utterance, unless audio is waiting behind it
 * (the loop would fall behind) or, past sparse_live_ms, the last live
 * window ended less than two steps ago. */
static void live_decode(const struct loop_lengths *L)
{
    pthread_mutex_lock(&S.mu);
    int64_t t0 = U.t0, t1 = U.t1, last = U.live_end;
    int32_t id = U.id;
    int active = U.active;
    int64_t waiting = S.total_samples - S.processed_samples;
    pthread_mutex_unlock(&S.mu);
    if (!active || t1 - t0 < MIN_LIVE || draining)
        return;
    int64_t sparse = 16 * (int64_t)S.sparse_live_ms;
    int behind = waiting > L->step;
    int thinned = sparse > 0 && t1 - t0 > sparse && last >= 0 && t1 - last < 2 * L->step;
    if (behind || thinned) {
        pthread_mutex_lock(&S.mu);
        S.live_skips++;
        pthread_mutex_unlock(&S.mu);
        return;
    }
    decode_utterance(t0, t1, id, 0);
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

static void speech_step(const struct step_block *b, int64_t speech_at,
                        const struct loop_lengths *L)
{
    int64_t u0 = speech_at - L->pad > b->oldest ? speech_at - L->pad : b->oldest;
    pthread_mutex_lock(&S.mu);
    if (U.active) {
        if (u0 < U.t0)
            U.t0 = u0;
        U.t1 = b->end;
    } else {
        open_utterance(u0, b->end);
    }
    S.in_speech = 1;
    int64_t len = U.t1 - U.t0;
    pthread_mutex_unlock(&S.mu);

    if (len <= L->max_len)
        live_decode(L);
    else
        split_long_utterance(L);
}

/* One whole step, judged at once. */
static void whole_step(struct step_block *b, const struct loop_lengths *L)
{
    struct verdict v = judge(b);
    free(b->samples);
    b->samples = NULL;
    if (v.speech)
        speech_step(b, v.start, L);
    else
        no_speech_step(b, v.silence_ms);
}

/* The quiet after which the final is decoded ahead of the endpoint. */
static int64_t early_quiet(const struct loop_lengths *L)
{
    int64_t q = L->endpoint / 3;
    return q < ENDPOINT_CHUNK ? (int64_t)ENDPOINT_CHUNK : q;
}

/* Decodes the open utterance up to t1 as a live result, so that the final
 * can take its text once the endpoint confirms. */
static void early_decode(int64_t t1, const struct loop_lengths *L)
{
    pthread_mutex_lock(&S.mu);
    int64_t t0 = U.t0;
    int32_t id = U.id;
    int64_t waiting = S.total_samples - S.processed_samples;
    pthread_mutex_unlock(&S.mu);
    if (t1 - t0 < MIN_LIVE || waiting > L->step || draining)
        return;
    decode_utterance(t0, t1, id, 0);
}

/* The quiet that ends the open utterance: the endpoint, or the shorter
 * quiet of the early decode in the last third of the utterance's length
 * (at most CUT_SEARCH), so that a long one ends at the next short pause
 * rather than at a cut made later at the limit. U is this thread's. */
static int64_t endpoint_for(int64_t t1, const struct loop_lengths *L)
{
    int64_t near = L->max_len / 3 < CUT_SEARCH ? L->max_len / 3 : (int64_t)CUT_SEARCH;
    if (t1 - U.t0 >= L->max_len - near)
        return early_quiet(L);
    return L->endpoint;
}

/* Endpoint rule, one gate frame at a time. */
static void endpoint_frame(int64_t t0, int64_t t1, int speech, int64_t oldest,
                           const struct loop_lengths *L)
{
    if (speech) {
        last_speech_end = t1;
        step_heard = 1;
    }
    pthread_mutex_lock(&S.mu);
    if (speech && !U.active) {
        int64_t u0 = t0 - L->pad > oldest ? t0 - L->pad : oldest;
        open_utterance(u0, t1);
        S.in_speech = 1;
    }
    int open = U.active;
    if (open)
        U.t1 = t1;
    pthread_mutex_unlock(&S.mu);
    if (!open)
        return;
    int64_t quiet = t1 - last_speech_end;
    if (speech)
        early_at = -1;
    if (quiet >= endpoint_for(t1, L)) {
        /* The final window ends where the early decode's did, whether or
         * not that decode ran (it does not while audio waits): the same
         * audio gives the same final at any pace, and a final over the
         * early window takes its text. */
        commit_utterance(early_at > 0 ? early_at : t1);
        early_at = -1;
        pthread_mutex_lock(&S.mu);
        S.in_speech = 0;
        pthread_mutex_unlock(&S.mu);
    } else if (quiet >= early_quiet(L) && early_at < 0) {
        early_at = t1;
        early_decode(t1, L);
    }
}

/* Frames of the block, with the part frame carried over from the previous
 * block in front; calls endpoint_frame on each whole frame. */
static void endpoint_block(struct step_block *b, const struct loop_lengths *L)
{
    int silero = S.gate == GATE_SILERO && S.vctx;
    int64_t frame = silero ? VAD_FRAME : ENERGY_FRAME;
    if (!b->samples || carry_at + carry_n != b->start)
        carry_n = 0;  /* the ring overwrote what lay between */
    if (!b->samples)
        return;
    clean_samples(b->samples, b->n);
    int64_t total = carry_n + b->n;
    float *x = (float *)malloc((size_t)total * sizeof *x);
    if (!x) {
        carry_n = 0;
        return;
    }
    memcpy(x, carry, (size_t)carry_n * sizeof *x);
    memcpy(x + carry_n, b->samples, (size_t)b->n * sizeof *x);
    int64_t base = b->start - carry_n;
    int64_t frames = total / frame;
    const float *probs = NULL;
    int n_probs = 0;
    if (silero && frames > 0 &&
        detect_speech(x, frames * frame)) {
        probs = whisper_vad_probs(S.vctx);
        n_probs = whisper_vad_n_probs(S.vctx);
    }
    for (int64_t k = 0; k < frames; k++) {
        int64_t t0 = base + k * frame;
        float value;
        int speech;
        if (silero) {
            /* No probability for the frame: speech, as a failed detection. */
            value = (probs && k < n_probs) ? probs[k] : 1.0f;
            speech = value > S.vad_threshold;
        } else {
            value = mean_abs(x + k * frame, frame);
            speech = S.gate != GATE_ENERGY || value > S.energy_threshold;
        }
        log_frame(t0, t0 + frame, value);
        endpoint_frame(t0, t0 + frame, speech, b->oldest, L);
    }
    carry_n = total - frames * frame;
    carry_at = base + frames * frame;
    memcpy(carry, x + frames * frame, (size_t)carry_n * sizeof *x);
    free(x);
    free(b->samples);
    b->samples = NULL;

    pthread_mutex_lock(&S.mu);
    int long_one = U.active && U.t1 - U.t0 > L->max_len;
    pthread_mutex_unlock(&S.mu);
    if (long_one)
        split_long_utterance(L);
}

/* Counts the whole steps that the block completed; a live decode follows
 * the newest. */
static void endpoint_steps(const struct step_block *b, const struct loop_lengths *L)
{
    int crossed = 0;
    pthread_mutex_lock(&S.mu);
    while (b->end >= step_end) {
        S.steps++;
        if (!step_heard)
            S.vad_skips++;
        step_heard = 0;
        step_end += L->step;
        crossed = 1;
    }
    pthread_mutex_unlock(&S.mu);
    /* Quiet at the end of the utterance: the endpoint may be a frame or
     * two away, and its final would wait behind a live decode that shows
     * no new words. */
    if (crossed && b->end - last_speech_end >= QUIET_BEFORE_ENDPOINT) {
        pthread_mutex_lock(&S.mu);
        if (U.active)
            S.live_skips++;
        pthread_mutex_unlock(&S.mu);
        return;
    }
    if (crossed)
        live_decode(L);
}

static void reset_loop(const struct loop_lengths *L)
{
    frame_head = frame_count = 0;
    carry_n = 0;
    carry_at = 0;
    short_n = 0;
    short_at = 0;
    last_speech_end = 0;
    early_at = -1;
    step_end = L->step;
    step_heard = 0;
}

static struct loop_lengths lengths_of_stream(void)
{
    struct loop_lengths L;
    L.step = (int64_t)S.step_ms * 16;
    L.pad = (int64_t)S.vad_pad_ms * 16;
    L.max_len = (int64_t)S.max_utterance_ms * 16;
    L.endpoint = S.gate == GATE_OFF ? 0 : (int64_t)S.endpoint_ms * 16;
    return L;
}

/* Takes up to len samples and carries out what they hold. */
static void run_block(int64_t len, const struct loop_lengths *L)
{
    struct step_block b;
    pthread_mutex_lock(&S.mu);
    take_block(len, &b);
    if (!L->endpoint)
        S.steps++;
    pthread_mutex_unlock(&S.mu);
    if (L->endpoint) {
        endpoint_block(&b, L);
        endpoint_steps(&b, L);
    } else {
        whole_step(&b, L);
    }
    free(b.samples);
}

void *decode_thread(void *arg)
{
    (void)arg;
    struct loop_lengths L = lengths_of_stream();
    reset_loop(&L);
    draining = 0;
    const int64_t want = L.endpoint ? (int64_t)ENDPOINT_CHUNK : L.step;
    for (;;) {
        pthread_mutex_lock(&S.mu);
        if (S.quit) {
            pthread_mutex_unlock(&S.mu);
            return NULL;
        }
        int64_t waiting = S.total_samples - S.processed_samples;
        if (waiting < want) {
            wait_briefly();
            pthread_mutex_unlock(&S.mu);
            continue;
        }
        pthread_mutex_unlock(&S.mu);
        /* Only this thread moves processed_samples, so waiting only grows
         * between the test and the take. */
        run_block(L.endpoint && waiting < L.step ? waiting : L.step, &L);
    }
}

void drain_waiting_audio(void)
{
    struct loop_lengths L = lengths_of_stream();
    draining = 1;
    for (;;) {
        pthread_mutex_lock(&S.mu);
        int64_t waiting = S.total_samples - S.processed_samples;
        pthread_mutex_unlock(&S.mu);
        if (waiting <= 0)
            break;
        run_block(waiting < L.step ? waiting : L.step, &L);
    }
    draining = 0;
}
