/* The utterance decoder: one range of stream audio through whisper.cpp into
 * one cleaned, joined and timed result, and the commit of the open
 * utterance. Runs on the decode thread, and on the host thread in stop once
 * the decode thread is gone, so whisper.cpp is never entered twice. */
#include "config.h"
#include "gate.h"
#include "stream.h"
#include "text.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <whisper.h>

/* Live decodes start at 0.8 s of audio. Every window shorter than 2 s is
 * decoded with trailing silence up to 2 s: on shorter windows the greedy
 * decoder of the small models falls into loops until the token limit. */
enum { MIN_WINDOW = 12800, PADDED_WINDOW = 32000 };

/* A final whose window ends within one Silero frame of the newest live
 * window's end, from the same start, takes that live text. */
enum { REUSE_SLACK = 1024 };

/* The newest final text, for the prompt of the utterance after a cut. */
static char last_final[JOINED_TEXT_CAP];

/* Ends a pass that has begun to repeat itself: the rest would be more of
 * the same until the token limit, seconds of decoding for nothing. The
 * repetition guard then cuts the copies from the text. Timestamp and
 * other special tokens (eot and above) are left out of the comparison,
 * since each copy gets timestamps of its own. */
static void end_loops(struct whisper_context *ctx, struct whisper_state *state,
                      const whisper_token_data *tokens, int n_tokens, float *logits,
                      void *user_data)
{
    (void)state;
    (void)user_data;
    enum { MAX_IDS = 512, LOOP_PHRASE_TOKENS = 24 };
    whisper_token eot = whisper_token_eot(ctx);
    int32_t ids[MAX_IDS];
    int n = 0;
    for (int i = 0; i < n_tokens && n < MAX_IDS; i++)
        if (tokens[i].id < eot)
            ids[n++] = tokens[i].id;
    if (!ends_in_loop(ids, n, LOOP_PHRASE_TOKENS))
        return;
    int vocab = whisper_n_vocab(ctx);
    for (int i = 0; i < vocab; i++)
        if (i != eot)
            logits[i] = -INFINITY;
}

static whisper_full_params decode_params(int64_t n, const char *prompt)
{
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.n_threads = S.n_threads;
    p.translate = false;
    p.no_context = true;
    p.no_timestamps = false;
    p.single_segment = false;
    p.print_special = false;
    p.print_progress = false;
    p.print_realtime = false;
    p.print_timestamps = false;
    p.max_tokens = S.max_tokens;
    p.audio_ctx = audio_ctx_for(n, whisper_n_audio_ctx(S.ctx));
    p.language = "auto";
    p.detect_language = false;
    p.suppress_blank = true;
    p.temperature_inc = 0.0f;
    p.logits_filter_callback = end_loops;
    if (prompt && prompt[0])
        p.initial_prompt = prompt;
    return p;
}

struct decoded_text {
    char text[JOINED_TEXT_CAP];
    size_t len;
    int64_t t0_ms;
    int64_t t1_ms;
};

/* Segments that begin in the silence added after real_ms of audio are the
 * recogniser's invention ("Yes. Yes." for a lone "yes") and are left out. */
static void collect_segments(int64_t offset_ms, int64_t real_ms, struct decoded_text *d)
{
    char seg[SEGMENT_TEXT_CAP];
    d->text[0] = '\0';
    d->len = 0;
    d->t0_ms = -1;
    d->t1_ms = -1;
    int n = whisper_full_n_segments(S.ctx);
    for (int i = 0; i < n; i++) {
        const char *raw = whisper_full_get_segment_text(S.ctx, i);
        if (10 * whisper_full_get_segment_t0(S.ctx, i) >= real_ms)
            continue;
        if (!segment_kept(raw))
            continue;
        size_t m = clean_segment(raw, seg);
        if (m == 0)
            continue;
        if (!join_segment(d->text, &d->len, sizeof d->text, seg, m))
            break;
        if (d->t0_ms < 0)
            d->t0_ms = offset_ms + 10 * whisper_full_get_segment_t0(S.ctx, i);
        d->t1_ms = offset_ms + 10 * whisper_full_get_segment_t1(S.ctx, i);
    }
}

/* Records the newest live decode's window; the text is U.live_text
 * whether it was pushed or suppressed as a repeat. */
static void note_live_window(int usable, int64_t start, int64_t end, int64_t text_t0_ms,
                             int64_t text_t1_ms)
{
    pthread_mutex_lock(&S.mu);
    U.live_valid = usable;
    U.live_start = start;
    U.live_end = end;
    U.live_text_t0_ms = text_t0_ms;
    U.live_text_t1_ms = text_t1_ms;
    pthread_mutex_unlock(&S.mu);
}

/* Pushes the result under mu; returns 0 when a live result repeats the
 * previous live text of the utterance word for word. */
static int push_result(const char *text, size_t len, int64_t t0, int64_t t1,
                       int32_t id, int32_t latency, int32_t final)
{
    pthread_mutex_lock(&S.mu);
    if (final) {
        pend_push(id, t0, t1, text, latency, 1);
        if (S.committed_t1_ms < t1)
            S.committed_t1_ms = t1;
        memcpy(last_final, text, len + 1);
    } else {
        if (live_is_repeat(text, len, U.live_text, U.live_len, U.t1)) {
            pthread_mutex_unlock(&S.mu);
            return 0;
        }
        U.live_len = (int32_t)len;
        memcpy(U.live_text, text, len + 1);
        U.live_t0_ms = t0;
        U.live_t1_ms = t1;
        U.live_latency_ms = latency;
        pend_push(id, t0, t1, text, latency, 0);
    }
    pthread_mutex_unlock(&S.mu);
    return 1;
}

int decode_utterance(int64_t start, int64_t end, int32_t id, int32_t final)
{
    pthread_mutex_lock(&S.mu);
    int64_t oldest = S.total_samples - S.ring_len;
    pthread_mutex_unlock(&S.mu);
    int64_t ws = start > oldest ? start : oldest;
    int64_t n = end - ws;
    /* A short utterance is often a whole answer or command ("yes",
     * "stop"): its final decode gets trailing silence up to the shortest
     * window instead of being dropped. Live decodes of short utterances
     * would tell the host little and cost a decode each step. */
    if (n <= 0 || (n < MIN_WINDOW && !final))
        return 0;
    int64_t room = n < (int64_t)PADDED_WINDOW ? (int64_t)PADDED_WINDOW : n;

    float *win = (float *)calloc((size_t)room, sizeof *win);
    if (!win) {
        set_error("out of memory allocating decode window");
        return 0;
    }
    ws = ring_read(ws, end, win, &n);
    /* Host writes overran the front of the window since it was planned;
     * what is left is too short to be worth a live decode. */
    if (n <= 0 || (n < MIN_WINDOW && !final)) {
        free(win);
        return 0;
    }
    clean_samples(win, n);
    int64_t real_ms = n / 16;
    if (n < PADDED_WINDOW)
        n = PADDED_WINDOW;  /* the zeroed tail */

    whisper_full_params p = decode_params(n, U.prompt);
    if (!language_is_auto(S.language)) {
        if (whisper_lang_id(S.language) < 0) {
            set_errorf("unknown language code: %s", S.language);
            free(win);
            return 0;
        }
        p.language = S.language;
    }

    int64_t t_begin = now_us();
    int rc, threw = 0;
    try {
        rc = whisper_full(S.ctx, p, win, (int)n);
    } catch (...) {  /* nothing may cross the C interface */
        rc = -1;
        threw = 1;
    }
    int64_t t_end = now_us();
    free(win);
    pthread_mutex_lock(&S.mu);
    S.decodes++;
    S.decode_count++;
    S.decode_ms_sum += (int32_t)((t_end - t_begin) / 1000);
    pthread_mutex_unlock(&S.mu);
    if (threw) {
        set_error("whisper_full threw an exception; the decode gave nothing");
        return 0;
    }
    if (rc != 0) {
        set_errorf("whisper_full failed with code %d", rc);
        return 0;
    }

    static struct decoded_text d;  /* one decode at a time; too big for a stack frame */
    collect_segments(ws / 16, real_ms, &d);
    d.len = collapse_repeats(d.text, d.len);
    int usable = d.len > 0 && d.t0_ms >= 0 && d.t1_ms > d.t0_ms;
    if (!final)
        note_live_window(usable, ws, end, d.t0_ms, d.t1_ms);
    if (!usable)
        return 0;

    int64_t t0, t1;
    result_times(end, d.t0_ms, d.t1_ms, S.committed_t1_ms, &t0, &t1);
    int32_t latency = result_latency(now_us(), S.t_start_us, t1);
    return push_result(d.text, d.len, t0, t1, id, latency, final);
}

/* A final over the newest live window: greedy decoding with the same
 * parameters gives the same text again, so push that text without a
 * second decode. Returns 0 when the windows differ. */
static int reuse_live(int64_t start, int64_t end, int32_t id)
{
    if (!U.live_valid || U.live_start != start || U.live_len <= 0 ||
        end - U.live_end > REUSE_SLACK || U.live_end - end > REUSE_SLACK)
        return 0;
    int64_t t0, t1;
    result_times(end, U.live_text_t0_ms, U.live_text_t1_ms, S.committed_t1_ms, &t0, &t1);
    int32_t latency = result_latency(now_us(), S.t_start_us, t1);
    push_result(U.live_text, (size_t)U.live_len, t0, t1, id, latency, 1);
    pthread_mutex_lock(&S.mu);
    S.final_reuses++;
    pthread_mutex_unlock(&S.mu);
    return 1;
}

void split_prompt(char *out)
{
    pthread_mutex_lock(&S.mu);
    size_t len = strlen(last_final);
    size_t from = prompt_start(last_final, len, SPLIT_PROMPT_CAP - 1);
    memcpy(out, last_final + from, len - from + 1);
    pthread_mutex_unlock(&S.mu);
}

void forget_final_text(void)
{
    last_final[0] = '\0';
}

void promote_live(void)
{
    pthread_mutex_lock(&S.mu);
    if (U.live_len > 0) {
        pend_push(U.id, U.live_t0_ms, U.live_t1_ms, U.live_text, U.live_latency_ms, 1);
        if (S.committed_t1_ms < U.live_t1_ms)
            S.committed_t1_ms = U.live_t1_ms;
    }
    pthread_mutex_unlock(&S.mu);
}

void commit_utterance(int64_t end)
{
    if (!U.active)
        return;
    int64_t t0 = U.t0, t1 = U.t1;
    int32_t id = U.id;
    int64_t range_end = (end > 0 && end < t1) ? end : t1;
    if (!reuse_live(t0, range_end, id) && decode_utterance(t0, range_end, id, 1) == 0)
        promote_live();
    pthread_mutex_lock(&S.mu);
    close_utterance();
    pthread_mutex_unlock(&S.mu);
}

void close_utterance(void)
{
    U.active = 0;
    U.t0 = -1;
    U.t1 = -1;
    U.live_len = 0;
    U.live_text[0] = '\0';
    U.live_valid = 0;
    U.prompt[0] = '\0';
}
