/* The utterance's life: open, extend, live decodes, the cut at the length
 * limit, the commit with its final result, and the flush at stop. Every
 * final goes through commit_utterance, for the loop and for stop alike. */
#include "utterance.h"

#include "agreement.h"
#include "config.h"
#include "gate.h"
#include "model.h"
#include "openmp_fork.h"
#include "recognizer.h"
#include "ring.h"
#include "stream.h"
#include "text.h"
#include "words.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <whisper.h>

/* Live and early decodes start at the stream's live_min_ms of audio (0.8 s
 * by default). Every window shorter than 2 s is decoded with trailing
 * silence up to 2 s: on shorter windows the greedy decoder of the small
 * models falls into loops until the token limit. */
enum { PADDED_WINDOW = 32000 };

/* An utterance this short (2 s in samples) is often one phrase whose end
 * a beam decode may drop. */
enum { SHORT_UTTERANCE = 32000 };

static int64_t live_min_samples(const struct tarnovox_stream *st)
{
    return ms_to_samples(st->cfg.live_min_ms);
}

/* A final whose window ends within two Silero frames of the newest live
 * window's end, from the same start, takes that live text. */
enum { REUSE_SLACK = 2 * VAD_FRAME_SAMPLES };

/* A failure of the decode side, kept with its code for
 * tarnovox_stream_last_error; the utterance loses its text, not the
 * stream. The caller holds no lock. */
static void stream_error(struct tarnovox_stream *st, int32_t code, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
static void stream_error(struct tarnovox_stream *st, int32_t code, const char *fmt, ...)
{
    char buf[sizeof st->error_text];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    pthread_mutex_lock(&st->mu);
    st->error_code = code;
    memcpy(st->error_text, buf, sizeof buf);
    pthread_mutex_unlock(&st->mu);
}

void open_utterance(struct tarnovox_stream *st, int64_t t0, int64_t t1)
{
    struct utterance *u = &st->u;
    u->active = 1;
    u->id = st->next_id++;
    u->live_len = 0;
    u->live_n_words = 0;
    u->live_text[0] = '\0';
    u->live_valid = 0;
    u->live_window_other = 0;
    u->live_text_other = 0;
    u->live_end_samples = -1;
    u->prompt[0] = '\0';
    u->prompt_from_finals = 0;
    u->prompt_finals_only = 0;
    u->t0_samples = t0;
    u->t1_samples = t1;
    u->early_at_samples = -1;
    u->language[0] = '\0';
    st->loop.agree_len = 0;
    /* Speech that follows a final closely goes on from it: its decodes
     * are prompted with the end of the finals, as a long recording's
     * decode is conditioned on the text before. */
    const char *ctx = st->loop.finals_context;
    int32_t gap = st->cfg.finals_prompt_gap_ms;
    if (gap > 0 && ctx[0] && samples_to_ms(t0) - st->committed_t1_ms <= gap) {
        size_t len = strlen(ctx);
        size_t from = prompt_start(ctx, len, SPLIT_PROMPT_CAP - 1);
        memcpy(u->prompt, ctx + from, len - from + 1);
        u->prompt_from_finals = u->prompt[0] != '\0';
    }
}

/* The language a final of the open utterance was decoded in. */
static const char *final_language(const struct tarnovox_stream *st)
{
    if (st->u.language[0])
        return st->u.language;
    return language_is_auto(st->cfg.language) ? st->loop.language : st->cfg.language;
}

/* A final's text onto the end of the recent finals, under mu. A final
 * decoded again empties them; one in another language starts them
 * afresh. */
static void note_final_context(struct tarnovox_stream *st, const char *text, size_t len)
{
    struct loop_state *L = &st->loop;
    const char *lang = final_language(st);
    if (L->finals_break) {
        /* not a text to go on from: the next utterance has no prompt */
        L->finals_context[0] = '\0';
        L->finals_break = 0;
        return;
    }
    if (strcmp(lang, L->finals_language) != 0)
        L->finals_context[0] = '\0';
    snprintf(L->finals_language, sizeof L->finals_language, "%.7s", lang);
    size_t have = strlen(L->finals_context);
    if (have + 1 + len >= FINALS_CONTEXT_CAP) {
        /* keep the newest words that leave room for the new text */
        size_t keep = FINALS_CONTEXT_CAP - 2 > len ? FINALS_CONTEXT_CAP - 2 - len : 0;
        size_t from = keep > 0 ? prompt_start(L->finals_context, have, keep) : have;
        memmove(L->finals_context, L->finals_context + from, have - from + 1);
        have -= from;
    }
    if (len >= FINALS_CONTEXT_CAP - 1) {
        size_t from = prompt_start(text, len, FINALS_CONTEXT_CAP - 1);
        memcpy(L->finals_context, text + from, len - from);
        L->finals_context[len - from] = '\0';
        return;
    }
    if (have)
        L->finals_context[have++] = ' ';
    memcpy(L->finals_context + have, text, len);
    L->finals_context[have + len] = '\0';
}

void close_utterance(struct tarnovox_stream *st)
{
    struct utterance *u = &st->u;
    u->active = 0;
    u->t0_samples = -1;
    u->t1_samples = -1;
    u->live_len = 0;
    u->live_n_words = 0;
    u->live_text[0] = '\0';
    u->live_valid = 0;
    u->prompt[0] = '\0';
    u->prompt_from_finals = 0;
    u->prompt_finals_only = 0;
}

/* Records the newest live decode's window; the text is the live text
 * whether it was pushed or suppressed as a repeat. */
static void note_live_window(struct tarnovox_stream *st, int usable, int64_t start,
                             int64_t end, int64_t text_t0_ms, int64_t text_t1_ms, int own)
{
    pthread_mutex_lock(&st->mu);
    st->u.live_valid = usable;
    st->u.live_window_other = !own;
    st->u.live_start_samples = start;
    st->u.live_end_samples = end;
    st->u.live_text_t0_ms = text_t0_ms;
    st->u.live_text_t1_ms = text_t1_ms;
    pthread_mutex_unlock(&st->mu);
}

/* Pushes the result under mu; returns 0 when a live result repeats the
 * previous live text of the utterance word for word. */
static int push_result(struct tarnovox_stream *st, const char *text, size_t len, int64_t t0,
                       int64_t t1, int32_t id, int32_t latency, int32_t final,
                       const struct result_detail *detail)
{
    struct utterance *u = &st->u;
    pthread_mutex_lock(&st->mu);
    if (final) {
        pend_push_detail(st, id, t0, t1, text, latency, 1, detail);
        if (st->committed_t1_ms < t1)
            st->committed_t1_ms = t1;
        memcpy(st->loop.last_final, text, len + 1);
        note_final_context(st, text, len);
    } else {
        if (live_is_repeat(text, len, u->live_text, u->live_len, u->t1_samples)) {
            pthread_mutex_unlock(&st->mu);
            return 0;
        }
        u->live_len = (int32_t)len;
        memcpy(u->live_text, text, len + 1);
        u->live_t0_ms = t0;
        u->live_t1_ms = t1;
        u->live_latency_ms = latency;
        u->live_n_words = 0;
        if (detail) {
            /* the spans are of text, and so of its copy in live_text */
            snprintf(u->live_language, sizeof u->live_language, "%s", detail->language);
            u->live_p = detail->p;
            u->live_n_words = detail->n_words;
            memcpy(u->live_words, detail->words, (size_t)detail->n_words * sizeof *detail->words);
        }
        pend_push_detail(st, id, t0, t1, text, latency, 0, detail);
    }
    pthread_mutex_unlock(&st->mu);
    return 1;
}

/* Runs the window through the recogniser on one of the model's decode
 * states, counting the decode (and apart the careful ones) in the stream's
 * statistics; -1 when it gave nothing to use (the reason reported), 1 when
 * a live decode was left out for want of a slot, else 0. */
static int run_recognizer(struct tarnovox_stream *st, const struct recognizer_request *rq,
                          enum decode_kind kind)
{
    /* the live model's decodes take slots of its own scheduler */
    struct tarnovox_model *m = kind == DECODE_LIVE && st->live_model ? st->live_model : st->model;
    struct whisper_state *state = NULL;
    int rc = sched_acquire(m, kind != DECODE_LIVE, &state);
    if (rc == SCHED_BUSY) {
        pthread_mutex_lock(&st->mu);
        st->live_skips++;
        pthread_mutex_unlock(&st->mu);
        return 1;
    }
    if (rc != SCHED_OK) {
        stream_error(st, TARNOVOX_E_MEMORY, "out of memory allocating a decode state");
        return -1;
    }
    char why[128];
    note_threaded_decode(rq->n_threads);
    int64_t t_begin = now_us();
    rc = recognize(m->ctx, state, rq, &st->loop.rec, why, sizeof why);
    int64_t t_end = now_us();
    sched_release(m, state);
    int32_t ms = (int32_t)((t_end - t_begin) / 1000);
    pthread_mutex_lock(&st->mu);
    st->decodes++;
    st->decode_count++;
    st->decode_ms_sum += ms;
    if (kind == DECODE_LIVE) {
        st->live_decodes++;
        st->live_decode_ms += ms;
        st->live_window_ms += rq->real_ms;
    } else {
        st->final_decodes++;
        st->final_decode_ms += ms;
        st->final_window_ms += rq->real_ms;
    }
    pthread_mutex_unlock(&st->mu);
    if (rc != 0) {
        stream_error(st, TARNOVOX_E_MODEL, "%s", why);
        return -1;
    }
    if (rq->beam > 0 || rq->fallback || rq->keep_from_ms > 0 || rq->full_context) {
        pthread_mutex_lock(&st->mu);
        st->careful_decodes++;
        pthread_mutex_unlock(&st->mu);
    }
    return 0;
}

/* The audio one decode hears. */
struct decode_window {
    float *samples;   /* the caller frees */
    int64_t n;        /* samples to decode, the zeroed tail up to PADDED_WINDOW included */
    int64_t real_ms;  /* the length of the audio read from the ring */
    int64_t cs;       /* where the window begins, the context included */
    int64_t ws;       /* where the utterance's own audio begins in it */
    int careful;      /* 1: decoded with the care a final deserves */
};

/* Reads the utterance's [start, end) from the ring into a window, with the
 * audio before it as context when the decode is careful and silence after
 * it up to PADDED_WINDOW. 0 when there is nothing worth decoding (or no
 * memory, reported), and no window then. */
static int plan_window(struct tarnovox_stream *st, int64_t start, int64_t end,
                       enum decode_kind kind, struct decode_window *w)
{
    int32_t final = kind == DECODE_FINAL;
    pthread_mutex_lock(&st->mu);
    int64_t oldest = st->total_samples - st->ring_len;
    pthread_mutex_unlock(&st->mu);
    int64_t ws = start > oldest ? start : oldest;
    int64_t n = end - ws;
    /* A short utterance is often a whole answer or command ("yes",
     * "stop"): its final decode gets trailing silence up to the shortest
     * window instead of being dropped. Live decodes of short utterances
     * would tell the host little and cost a decode each step. */
    if (n <= 0 || (n < live_min_samples(st) && !final))
        return 0;
    /* The care of beam search, the fallback, the audio before the
     * utterance and the encoder's whole context goes to the decodes whose
     * text becomes a final, and only while the stream keeps up: with more
     * than a step of audio waiting, the loop must not fall further behind
     * for them. */
    int careful = 0;
    if (kind != DECODE_LIVE) {
        pthread_mutex_lock(&st->mu);
        careful = st->total_samples - st->processed_samples <= ms_to_samples(st->cfg.step_ms);
        pthread_mutex_unlock(&st->mu);
    }
    int64_t context = careful ? ms_to_samples(st->cfg.final_context_ms) : 0;
    int64_t cs = ws - context > oldest ? ws - context : oldest;
    n = end - cs;
    int64_t room = n < (int64_t)PADDED_WINDOW ? (int64_t)PADDED_WINDOW : n;

    float *win = (float *)calloc((size_t)room, sizeof *win);
    if (!win) {
        stream_error(st, TARNOVOX_E_MEMORY, "out of memory allocating decode window");
        return 0;
    }
    cs = ring_read(st, cs, end, win, &n);
    if (cs > ws)
        ws = cs;
    /* Host writes overran the front of the window since it was planned;
     * what is left is too short to be worth a live decode. */
    if (n <= 0 || (end - ws < live_min_samples(st) && !final)) {
        free(win);
        return 0;
    }
    clean_samples(win, n);
    w->samples = win;
    w->real_ms = samples_to_ms(n);
    w->n = n < PADDED_WINDOW ? (int64_t)PADDED_WINDOW : n;  /* the zeroed tail */
    w->cs = cs;
    w->ws = ws;
    w->careful = careful;
    return 1;
}

/* The recogniser's request for the window, with the stream's settings;
 * context_prompt (SPLIT_PROMPT_CAP bytes) holds the prompt of a window
 * with context. 0 when the stream's language is unknown (reported). */
static int make_request(struct tarnovox_stream *st, const struct decode_window *w,
                        enum decode_kind kind, struct recognizer_request *rq,
                        char *context_prompt)
{
    if (!language_is_auto(st->cfg.language) && whisper_lang_id(st->cfg.language) < 0) {
        stream_error(st, TARNOVOX_E_LANGUAGE, "unknown language code: %s", st->cfg.language);
        return 0;
    }
    rq->samples = w->samples;
    rq->n = w->n;
    rq->real_ms = w->real_ms;
    rq->offset_ms = samples_to_ms(w->cs);
    rq->keep_from_ms = samples_to_ms(w->ws - w->cs);
    /* Once an utterance has shown its language, the rest of it is decoded
     * in that one; a new one is tried first in the language heard last. */
    rq->language = st->u.language[0] ? st->u.language : st->cfg.language;
    rq->guess = st->loop.language;
    rq->prompt = st->u.prompt_finals_only && kind == DECODE_LIVE ? "" : st->u.prompt;
    /* The finals' text is no prompt for speech in another language. */
    const char *lang = language_is_auto(rq->language) ? rq->guess : rq->language;
    if (st->u.prompt_from_finals && lang && strcmp(lang, st->loop.finals_language) != 0)
        rq->prompt = "";
    /* Heard with the audio before it, an utterance is prompted with the
     * final text that audio held. */
    if (rq->keep_from_ms > 0 && !st->u.prompt[0]) {
        split_prompt(st, context_prompt);
        rq->prompt = context_prompt;
    }
    rq->max_tokens = decode_token_cap(st->cfg.max_tokens, st->cfg.tokens_per_second, w->real_ms);
    rq->n_threads = st->model->threads_per_decode;
    rq->beam = w->careful ? st->cfg.beam : 0;
    rq->fallback = w->careful ? st->cfg.fallback : 0;
    rq->vocabulary = st->cfg.prompt;
    rq->translate = st->cfg.translate;
    rq->detail = st->cfg.result_detail;
    rq->full_context = w->careful ? st->cfg.final_full_context : 0;
    return 1;
}

/* With result_detail: the detail of text (len bytes, all or part of the
 * newest decode's text) into out, its words matched to the decode's within
 * t0_ms..t1_ms, in the loop's word room; else null. */
static const struct result_detail *text_detail(struct tarnovox_stream *st, const char *text,
                                               size_t len, int64_t t0_ms, int64_t t1_ms,
                                               struct result_detail *out)
{
    if (!st->cfg.result_detail)
        return NULL;
    const struct recognition *d = &st->loop.rec;
    out->language = d->language;
    out->n_words = match_words(text, len, &d->heard, t0_ms, t1_ms, d->p < 0.0f ? 0.0f : d->p,
                               st->loop.words, WORDS_CAP, &out->p);
    out->words = st->loop.words;
    return out;
}

/* Takes the recogniser's text for the window of rq, whose utterance audio
 * ran from ws to end: the language it showed, the live window's record,
 * and the result with its times, latency and words. Returns what
 * push_result does, or 0 when the text is not usable. */
static int take_result(struct tarnovox_stream *st, const struct recognizer_request *rq,
                       int64_t ws, int64_t end, int32_t id, enum decode_kind kind)
{
    int32_t final = kind == DECODE_FINAL;
    int own = kind != DECODE_LIVE || !st->live_model;
    /* A decoder that merely says the prompt again puts the end of the
     * previous final in front of the new words. */
    if ((rq->keep_from_ms > 0 || st->u.prompt_from_finals) && rq->prompt && rq->prompt[0])
        st->loop.rec.len = drop_echo(st->loop.rec.text, st->loop.rec.len, rq->prompt);
    /* Unprompted, it may hear the committed final's last words again. */
    else if (st->u.prompt_finals_only)
        st->loop.rec.len = drop_echo(st->loop.rec.text, st->loop.rec.len, st->u.prompt);

    const struct recognition *d = &st->loop.rec;
    int usable = d->len > 0 && d->t0_ms >= 0 && d->t1_ms > d->t0_ms;
    /* A language the detection is sure of holds for the rest of the
     * utterance and is the next one's guess; an unsure one is asked again
     * at the next decode. */
    int sure = usable && own && language_is_auto(st->cfg.language) && d->language_sure &&
               whisper_lang_id(d->language) >= 0;
    if (sure && !st->u.language[0])
        memcpy(st->u.language, d->language, sizeof st->u.language);
    if (sure)
        memcpy(st->loop.language, d->language, sizeof st->loop.language);
    if (!final)
        note_live_window(st, usable, ws, end, d->t0_ms, d->t1_ms, own);
    if (!usable)
        return 0;

    int64_t t0, t1;
    result_times(end, d->t0_ms, d->t1_ms, st->committed_t1_ms, &t0, &t1);
    int32_t latency = result_latency(now_us(), st->t_start_us, t1);
    /* the words of the text as it now stands, after the repeat guard and
     * the echo cut */
    struct result_detail detail;
    const struct result_detail *det =
        text_detail(st, d->text, d->len, d->t0_ms, d->t1_ms, &detail);
    if (det)  /* words the decoder put all at one instant at the text's end */
        spread_collapsed_end(st->loop.words, detail.n_words, t1);
    int pushed = push_result(st, d->text, d->len, t0, t1, id, latency, final, det);
    if (pushed && !final) {
        pthread_mutex_lock(&st->mu);
        st->u.live_text_other = !own;
        pthread_mutex_unlock(&st->mu);
    }
    return pushed;
}

static int count_words(const char *text, size_t len)
{
    int n = 0;
    for (size_t i = 0; i < len; i++)
        n += text[i] != ' ' && (i == 0 || text[i - 1] == ' ');
    return n;
}

/* A short utterance whose final holds fewer words than its newest live
 * text lost words at its end ("ten of clubs" live, "ten" final, with the
 * beam): its window is decoded again greedily, as the live decodes are,
 * and the decode with more words is taken. Returns 1 when the second
 * decode ran (its text taken or not). */
static int redecode_short(struct tarnovox_stream *st, const struct recognizer_request *rq,
                          int64_t ws, int64_t end)
{
    if (end - ws > SHORT_UTTERANCE || (rq->beam == 0 && !rq->fallback && !rq->full_context))
        return 0;
    pthread_mutex_lock(&st->mu);
    /* another model's words are no measure of this one's */
    int live = st->u.live_text_other ? 0 : count_words(st->u.live_text, (size_t)st->u.live_len);
    pthread_mutex_unlock(&st->mu);
    int had = count_words(st->loop.rec.text, st->loop.rec.len);
    if (live <= had)
        return 0;
    struct recognition *first = (struct recognition *)malloc(sizeof *first);
    if (!first)
        return 0;
    memcpy(first, &st->loop.rec, sizeof *first);
    struct recognizer_request again = *rq;
    again.beam = 0;
    again.fallback = 0;
    again.full_context = 0;
    if (run_recognizer(st, &again, DECODE_FINAL) != 0 ||
        count_words(st->loop.rec.text, st->loop.rec.len) <= had)
        memcpy(&st->loop.rec, first, sizeof *first);
    free(first);
    pthread_mutex_lock(&st->mu);
    st->loop.finals_break = 1;
    st->short_redecodes++;
    pthread_mutex_unlock(&st->mu);
    return 1;
}

static void commit_agreed(struct tarnovox_stream *st, int64_t ws, int64_t end, int32_t id);

int decode_utterance(struct tarnovox_stream *st, int64_t start, int64_t end, int32_t id,
                     enum decode_kind kind)
{
    struct decode_window w;
    if (!plan_window(st, start, end, kind, &w))
        return 0;
    struct recognizer_request rq;
    char context_prompt[SPLIT_PROMPT_CAP];
    int rc = -1;
    if (make_request(st, &w, kind, &rq, context_prompt))
        rc = run_recognizer(st, &rq, kind);
    if (rc == 0 && kind == DECODE_FINAL)
        redecode_short(st, &rq, w.ws, end);
    free(w.samples);
    if (rc != 0)
        return 0;
    int pushed = take_result(st, &rq, w.ws, end, id, kind);
    /* a final is never the live model's text */
    if (kind == DECODE_LIVE && st->cfg.commit_agreed_ms > 0 && !st->live_model)
        commit_agreed(st, w.ws, end, id);
    return pushed;
}

/* The detail of the newest live result, or null without result_detail. */
static const struct result_detail *live_detail(const struct tarnovox_stream *st,
                                               struct result_detail *out)
{
    if (!st->cfg.result_detail)
        return NULL;
    out->language = st->u.live_language;
    out->p = st->u.live_p;
    out->words = st->u.live_words;
    out->n_words = st->u.live_n_words;
    return out;
}

/* A final over the newest live window: greedy decoding with the same
 * parameters gives the same text again, so push that text without a
 * second decode. Returns 0 when the windows differ. */
static int reuse_live(struct tarnovox_stream *st, int64_t start, int64_t end, int32_t id)
{
    const struct utterance *u = &st->u;
    if (!u->live_valid || u->live_window_other || u->live_start_samples != start ||
        u->live_len <= 0 ||
        end - u->live_end_samples > REUSE_SLACK || u->live_end_samples - end > REUSE_SLACK)
        return 0;
    int64_t t0, t1;
    result_times(end, u->live_text_t0_ms, u->live_text_t1_ms, st->committed_t1_ms, &t0, &t1);
    int32_t latency = result_latency(now_us(), st->t_start_us, t1);
    struct result_detail detail;
    push_result(st, u->live_text, (size_t)u->live_len, t0, t1, id, latency, 1,
                live_detail(st, &detail));
    pthread_mutex_lock(&st->mu);
    st->final_reuses++;
    pthread_mutex_unlock(&st->mu);
    return 1;
}

void split_prompt(struct tarnovox_stream *st, char *out)
{
    pthread_mutex_lock(&st->mu);
    const char *last = st->loop.last_final;
    size_t len = strlen(last);
    size_t from = prompt_start(last, len, SPLIT_PROMPT_CAP - 1);
    memcpy(out, last + from, len - from + 1);
    pthread_mutex_unlock(&st->mu);
}

/* The final decode of the open utterance gave nothing: its newest live
 * text, read by the host or not, becomes its final result. */
static void promote_live(struct tarnovox_stream *st)
{
    struct utterance *u = &st->u;
    pthread_mutex_lock(&st->mu);
    /* the live model's text is no final: the final decode's nothing stands */
    if (u->live_len > 0 && !u->live_text_other) {
        struct result_detail detail;
        pend_push_detail(st, u->id, u->live_t0_ms, u->live_t1_ms, u->live_text,
                         u->live_latency_ms, 1, live_detail(st, &detail));
        note_final_context(st, u->live_text, (size_t)u->live_len);
        if (st->committed_t1_ms < u->live_t1_ms)
            st->committed_t1_ms = u->live_t1_ms;
    }
    pthread_mutex_unlock(&st->mu);
}

void commit_utterance(struct tarnovox_stream *st, int64_t end)
{
    struct utterance *u = &st->u;
    if (!u->active)
        return;
    int64_t t0 = u->t0_samples, t1 = u->t1_samples;
    int32_t id = u->id;
    int64_t range_end = (end > 0 && end < t1) ? end : t1;
    if (!reuse_live(st, t0, range_end, id) && decode_utterance(st, t0, range_end, id, DECODE_FINAL) == 0)
        promote_live(st);
    pthread_mutex_lock(&st->mu);
    close_utterance(st);
    pthread_mutex_unlock(&st->mu);
}

void flush_utterance(struct tarnovox_stream *st)
{
    pthread_mutex_lock(&st->mu);
    struct utterance *u = &st->u;
    if (!u->active) {
        pthread_mutex_unlock(&st->mu);
        return;
    }
    /* The utterance reaches to the last sample written, within its length
     * limit. */
    int64_t reach = u->t1_samples > st->total_samples ? u->t1_samples : st->total_samples;
    int64_t limit = u->t0_samples + ms_to_samples(st->cfg.max_utterance_ms);
    int64_t end = limit < reach ? limit : reach;
    u->t1_samples = end;
    pthread_mutex_unlock(&st->mu);
    commit_utterance(st, end);
    pthread_mutex_lock(&st->mu);
    if (st->committed_t1_ms < samples_to_ms(end))
        st->committed_t1_ms = samples_to_ms(end);
    pthread_mutex_unlock(&st->mu);
}

/* The deepest pause of the gate frames that lie within [lo, hi]; with
 * in_pause, whether it is deep enough for the gate to call it quiet. */
static struct pause pause_within(struct tarnovox_stream *st, int64_t lo, int64_t hi,
                                 int *in_pause)
{
    struct loop_state *L = &st->loop;
    int n = 0;
    for (int i = 0; i < L->frame_count; i++) {
        const struct gate_frame *g = &L->frame_log[(L->frame_head + i) % FRAME_LOG_CAP];
        if (g->t0 >= lo && g->t1 <= hi)
            L->cut_frames[n++] = *g;
    }
    int silero = st->cfg.gate == TARNOVOX_GATE_SILERO && st->vctx;
    struct pause p = deepest_pause(L->cut_frames, n, silero ? 3 : 4, lo, hi);
    float threshold = silero ? st->cfg.vad_threshold
                             : energy_gate_level(&L->energy, st->cfg.energy_threshold);
    if (in_pause)
        *in_pause = p.found && p.depth <= threshold;
    return p;
}

/* Where to cut an utterance that has reached its limit: the deepest pause
 * within CUT_SEARCH samples before the limit, else the limit itself. */
static int64_t cut_position(struct tarnovox_stream *st, int64_t t0, int64_t limit,
                            int *in_pause)
{
    int64_t lo = limit - CUT_SEARCH > t0 ? limit - CUT_SEARCH : t0;
    struct pause p = pause_within(st, lo, limit, in_pause);
    return p.found && p.at > t0 ? p.at : limit;
}

/* How far (in samples) the pause a commit cuts in may lie outside the
 * gap between the decoder's times of the last committed word and of the
 * word after it: the times are the decoder's guess, within a frame or
 * two. */
enum { AGREED_CUT_SLACK = 2400 };

/* Copies the n bytes of text at from into the agreement's record of the
 * newest live text. */
static void keep_agree_text(struct loop_state *L, const char *from, size_t n)
{
    if (n >= sizeof L->agree_text)
        n = sizeof L->agree_text - 1;
    memmove(L->agree_text, from, n);
    L->agree_text[n] = '\0';
    L->agree_len = n;
}

/* With commit_agreed_ms, after a live decode of the open utterance id over
 * [ws, end), whose text is the loop's rec: the words that the live decode
 * before it also began with and that end commit_agreed_ms before end are
 * committed as the utterance's final, up to a sentence's end (see
 * agreed_commit), cut in the deepest pause after them. The speech goes on
 * as the next utterance from the cut, prompted with the committed text,
 * and the decode's other words are its live text, and the words its next
 * live decode is compared with. */
static void commit_agreed(struct tarnovox_stream *st, int64_t ws, int64_t end, int32_t id)
{
    struct loop_state *L = &st->loop;
    const struct recognition *d = &L->rec;
    pthread_mutex_lock(&st->mu);
    int same = st->u.active && st->u.id == id && st->u.t0_samples == ws;
    pthread_mutex_unlock(&st->mu);
    if (!same || d->len == 0 || d->t0_ms < 0 || d->t1_ms <= d->t0_ms) {
        L->agree_len = 0;
        return;
    }
    struct word_span *w = L->agree_words;
    int n = match_words(d->text, d->len, &d->heard, d->t0_ms, d->t1_ms, 0.0f, w, WORDS_CAP,
                        NULL);
    int k = agreed_commit(d->text, w, n, L->agree_text, L->agree_len, samples_to_ms(ws),
                          samples_to_ms(end), st->cfg.commit_agreed_ms);
    int64_t cut = -1;
    if (d->times_lost)
        k = -1;  /* its words are compared, but give no place to cut */
    if (k >= 0) {
        int64_t e = ms_to_samples(w[k].t1_ms);
        int64_t next = k + 1 < n ? ms_to_samples(w[k + 1].t0_ms) : e;
        if (next < e)
            next = e;
        int64_t lo = e - AGREED_CUT_SLACK, hi = next + AGREED_CUT_SLACK;
        struct pause p = pause_within(st, lo, hi, NULL);
        cut = p.found ? p.at : e + (next - e) / 2;
    }
    /* a cut that would leave the final or the rest without audio */
    if (k < 0 || cut <= ws + live_min_samples(st) / 2 || cut >= end) {
        keep_agree_text(L, d->text, d->len);
        return;
    }

    char text[JOINED_TEXT_CAP];
    size_t len = (size_t)w[k].at + w[k].len;
    memcpy(text, d->text, len);
    text[len] = '\0';
    int64_t t0, t1;
    result_times(cut, d->t0_ms, w[k].t1_ms, st->committed_t1_ms, &t0, &t1);
    struct result_detail detail;
    push_result(st, text, len, t0, t1, id, result_latency(now_us(), st->t_start_us, t1), 1,
                text_detail(st, text, len, t0, t1, &detail));

    pthread_mutex_lock(&st->mu);
    st->agreed_commits++;
    int64_t u_t1 = st->u.t1_samples > end ? st->u.t1_samples : end;
    char language[sizeof st->u.language];
    memcpy(language, st->u.language, sizeof language);
    close_utterance(st);
    open_utterance(st, cut, u_t1);
    memcpy(st->u.language, language, sizeof language);  /* the same speaker */
    size_t from = prompt_start(text, len, SPLIT_PROMPT_CAP - 1);
    memcpy(st->u.prompt, text + from, len - from + 1);
    /* a prompt of the finals: a decode that says it again loses it */
    st->u.prompt_from_finals = st->u.prompt[0] != '\0';
    st->u.prompt_finals_only = 1;
    int32_t next_id = st->u.id;
    pthread_mutex_unlock(&st->mu);

    if (k + 1 >= n)
        return;
    size_t rest = w[k + 1].at;
    keep_agree_text(L, d->text + rest, d->len - rest);
    result_times(end, w[k + 1].t0_ms, d->t1_ms, st->committed_t1_ms, &t0, &t1);
    push_result(st, L->agree_text, L->agree_len, t0, t1, next_id,
                result_latency(now_us(), st->t_start_us, t1), 0,
                text_detail(st, L->agree_text, L->agree_len, t0, t1, &detail));
}

void cut_long_utterance(struct tarnovox_stream *st)
{
    int64_t max_len = ms_to_samples(st->cfg.max_utterance_ms);
    for (;;) {
        pthread_mutex_lock(&st->mu);
        int64_t t0 = st->u.t0_samples, t1 = st->u.t1_samples;
        int32_t id = st->u.id;
        int active = st->u.active;
        pthread_mutex_unlock(&st->mu);
        if (!active || t1 - t0 <= max_len)
            return;
        int in_pause;
        int64_t cut = cut_position(st, t0, t0 + max_len, &in_pause);
        /* The live decode of the part is taken as its final at once. */
        if (!st->loop.draining)
            decode_utterance(st, t0, cut, id, DECODE_AHEAD);
        commit_utterance(st, cut);
        char prompt[SPLIT_PROMPT_CAP] = "";
        if (st->cfg.split_context)
            split_prompt(st, prompt);
        pthread_mutex_lock(&st->mu);
        if (in_pause)
            st->pause_splits++;
        else
            st->forced_splits++;
        if (t1 > cut) {
            char language[sizeof st->u.language];
            memcpy(language, st->u.language, sizeof language);
            open_utterance(st, cut, t1);
            if (st->cfg.split_context) {
                memcpy(st->u.prompt, prompt, sizeof prompt);
                st->u.prompt_from_finals = 0;
            }
            memcpy(st->u.language, language, sizeof language);  /* the same speaker */
        }
        pthread_mutex_unlock(&st->mu);
    }
}

void extend_utterance(struct tarnovox_stream *st, int64_t t0, int64_t t1)
{
    pthread_mutex_lock(&st->mu);
    if (st->u.active) {
        if (t0 < st->u.t0_samples)
            st->u.t0_samples = t0;
        st->u.t1_samples = t1;
    } else {
        open_utterance(st, t0, t1);
    }
    st->in_speech = 1;
    pthread_mutex_unlock(&st->mu);
}

void live_decode(struct tarnovox_stream *st)
{
    pthread_mutex_lock(&st->mu);
    int64_t t0 = st->u.t0_samples, t1 = st->u.t1_samples, last = st->u.live_end_samples;
    int32_t id = st->u.id;
    int active = st->u.active;
    int64_t waiting = st->total_samples - st->processed_samples;
    pthread_mutex_unlock(&st->mu);
    if (!active || t1 - t0 < live_min_samples(st) || st->loop.draining)
        return;
    int64_t step = ms_to_samples(st->cfg.step_ms);
    int64_t sparse = ms_to_samples(st->cfg.sparse_live_ms);
    int behind = waiting > step;
    /* Commits by agreement need every step's decode: two in a row must
     * say the words. */
    int agreeing = st->cfg.commit_agreed_ms > 0 && !st->live_model;
    int thinned = sparse > 0 && !agreeing && t1 - t0 > sparse &&
                  last >= 0 && t1 - last < 2 * step;
    if (behind || thinned) {
        pthread_mutex_lock(&st->mu);
        st->live_skips++;
        pthread_mutex_unlock(&st->mu);
        return;
    }
    decode_utterance(st, t0, t1, id, DECODE_LIVE);
}

void early_decode(struct tarnovox_stream *st, int64_t t1)
{
    pthread_mutex_lock(&st->mu);
    int64_t t0 = st->u.t0_samples;
    int32_t id = st->u.id;
    int64_t waiting = st->total_samples - st->processed_samples;
    pthread_mutex_unlock(&st->mu);
    if (t1 - t0 < live_min_samples(st) || waiting > ms_to_samples(st->cfg.step_ms) ||
        st->loop.draining)
        return;
    decode_utterance(st, t0, t1, id, DECODE_AHEAD);
}
