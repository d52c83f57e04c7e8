#include "recognizer.h"

#include "config.h"
#include "text.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <whisper.h>

/* whisper.cpp gives segment and token times in hundredths of a second. */
static int64_t whisper_time_ms(int64_t t)
{
    return 10 * t;
}

/* Ends a pass that has begun to repeat itself: the rest would be more of
 * the same until the token limit, seconds of decoding for nothing. The
 * repetition guard then cuts the copies from the text. Timestamp and
 * other special tokens (eot and above) are left out of the comparison,
 * since each copy gets timestamps of its own. */
/* Ends a decode that has fallen into a loop: only the end of text may
 * follow. user_data is an int that counts the cuts, since a loop cut short
 * looks like a confident result to whisper.cpp's own checks (repeats are
 * likely tokens and the forced end costs nothing) and would win over the
 * decodes that did not loop. */
static void end_loops(struct whisper_context *ctx, struct whisper_state *state,
                      const whisper_token_data *tokens, int n_tokens, float *logits,
                      void *user_data)
{
    (void)state;
    enum { MAX_IDS = 512, LOOP_PHRASE_TOKENS = 24 };
    whisper_token eot = whisper_token_eot(ctx);
    int32_t ids[MAX_IDS];
    int n = 0;
    for (int i = 0; i < n_tokens && n < MAX_IDS; i++)
        if (tokens[i].id < eot)
            ids[n++] = tokens[i].id;
    if (!ends_in_loop(ids, n, LOOP_PHRASE_TOKENS))
        return;
    if (user_data)
        __atomic_add_fetch((int *)user_data, 1, __ATOMIC_RELAXED);
    int vocab = whisper_n_vocab(ctx);
    for (int i = 0; i < vocab; i++)
        if (i != eot)
            logits[i] = -INFINITY;
}

/* The initial prompt: the host's vocabulary, then the text before the
 * window, so that the text nearest the audio comes last. */
static const char *prompt_text(const struct recognizer_request *rq, char *room, size_t cap)
{
    int has_vocabulary = rq->vocabulary && rq->vocabulary[0];
    int has_prompt = rq->prompt && rq->prompt[0];
    if (!has_vocabulary)
        return has_prompt ? rq->prompt : NULL;
    if (!has_prompt)
        return rq->vocabulary;
    snprintf(room, cap, "%s %s", rq->vocabulary, rq->prompt);
    return room;
}

static whisper_full_params decode_params(struct whisper_context *ctx,
                                         const struct recognizer_request *rq,
                                         const char *language, const char *prompt)
{
    whisper_full_params p = whisper_full_default_params(
        rq->beam > 0 ? WHISPER_SAMPLING_BEAM_SEARCH : WHISPER_SAMPLING_GREEDY);
    if (rq->beam > 0)
        p.beam_search.beam_size = rq->beam;
    p.n_threads = rq->n_threads;
    p.translate = rq->translate != 0;
    /* Token times for every decode: they show where a decode ran on past
     * the speech. */
    p.token_timestamps = true;
    p.no_context = true;
    p.no_timestamps = false;
    p.single_segment = false;
    p.print_special = false;
    p.print_progress = false;
    p.print_realtime = false;
    p.print_timestamps = false;
    p.max_tokens = rq->max_tokens;
    /* The model was trained on whole 30 s windows. An encoder cut to the
     * window's length costs a fraction of that and misses more words; 0
     * is whisper.cpp's whole context. */
    p.audio_ctx = rq->full_context ? 0 : audio_ctx_for(rq->n, whisper_n_audio_ctx(ctx));
    p.language = language;
    p.detect_language = false;
    p.suppress_blank = true;
    /* Not whisper.cpp's suppress_nst: a decoder kept from writing music
     * notes over the noise after jfk.wav's last word wrote "I'm so glad
     * I've been here for a while now," into its 156 ms instead. The notes
     * and sound labels are taken out of the text (strip_nonspeech). */
    /* The fallback: a result whose compression ratio (a sign of repeats) or
     * mean log-probability fails whisper.cpp's thresholds is decoded again
     * at temperatures rising by 0.2. */
    p.temperature_inc = rq->fallback ? 0.2f : 0.0f;
    p.logits_filter_callback = end_loops;
    p.initial_prompt = prompt;
    return p;
}

/* The text tokens of segment i into the heard words, those that end in
 * the context left out. */
static void collect_tokens(struct whisper_context *ctx, struct whisper_state *state, int i,
                           int64_t offset_ms, int64_t keep_from_ms, struct recognition *d,
                           double *p_sum, int *n_tokens)
{
    whisper_token eot = whisper_token_eot(ctx);
    heard_break(&d->heard);
    int n = whisper_full_n_tokens_from_state(state, i);
    for (int j = 0; j < n; j++) {
        whisper_token_data t = whisper_full_get_token_data_from_state(state, i, j);
        if (t.id >= eot)
            continue;
        if (keep_from_ms > 0 && whisper_time_ms(t.t1) <= keep_from_ms)
            continue;
        heard_add(&d->heard, whisper_full_get_token_text_from_state(ctx, state, i, j),
                  offset_ms + whisper_time_ms(t.t0), offset_ms + whisper_time_ms(t.t1), t.p);
        *p_sum += t.p;
        ++*n_tokens;
    }
}

/* The decode's segments into d. Segments that begin in the silence added
 * after real_ms of audio are the recogniser's invention ("Yes. Yes." for
 * a lone "yes") and are left out. So is a segment that says the words of
 * the one before it again with less than half the audio they took left to
 * say them in: the same invention at the end of the audio ("And so my
 * fellow Americans. And so my fellow Americans." with 116 ms of audio
 * after the first copy's 2000), where a speaker who says a sentence twice
 * takes about as long each time; segment times count here only up to the
 * end of the real audio. So are segments that end within the context, the
 * window's first keep_from_ms. Times inside a segment are not cut by: the
 * decoder given the context's text as its prompt often skips that audio
 * and squeezes the times of the words after it toward the window's start. */
static void collect_segments(struct whisper_context *ctx, struct whisper_state *state,
                             const struct recognizer_request *rq, struct recognition *d)
{
    int64_t offset_ms = rq->offset_ms, real_ms = rq->real_ms, keep_from_ms = rq->keep_from_ms;
    char seg[SEGMENT_TEXT_CAP], spoken[2 * SEGMENT_TEXT_CAP];
    d->text[0] = '\0';
    d->len = 0;
    d->t0_ms = -1;
    d->t1_ms = -1;
    d->p = -1.0f;
    d->times_lost = 0;
    heard_clear(&d->heard);
    double p_sum = 0.0;
    int n_tokens = 0;
    /* the newest segment kept: where its text starts in d->text, its times */
    size_t prev_at = 0;
    int64_t prev_t0 = 0, prev_t1 = -1;
    int n = whisper_full_n_segments_from_state(state);
    for (int i = 0; i < n; i++) {
        const char *raw = whisper_full_get_segment_text_from_state(state, i);
        int64_t t0_ms = whisper_time_ms(whisper_full_get_segment_t0_from_state(state, i));
        int64_t t1_ms = whisper_time_ms(whisper_full_get_segment_t1_from_state(state, i));
        if (t0_ms >= real_ms)
            continue;
        if (keep_from_ms > 0 && t1_ms <= keep_from_ms)
            continue;
        strip_nonspeech(raw, spoken, sizeof spoken);
        if (!segment_kept(spoken))
            continue;
        size_t m = clean_segment(spoken, seg);
        if (m == 0)
            continue;
        int64_t heard_t1 = t1_ms < real_ms ? t1_ms : real_ms;
        if (prev_t1 >= 0 && 2 * (heard_t1 - t0_ms) < prev_t1 - prev_t0 &&
            (same_words(seg, m, d->text + prev_at, d->len - prev_at) ||
             near_copy_words(seg, m, d->text + prev_at, d->len - prev_at)))
            continue;
        if (!join_segment(d->text, &d->len, sizeof d->text, seg, m))
            break;
        prev_at = d->len - m;
        if (t1_ms > real_ms + 1000)
            d->times_lost = 1;
        prev_t0 = t0_ms;
        prev_t1 = heard_t1;
        collect_tokens(ctx, state, i, offset_ms, keep_from_ms, d, &p_sum, &n_tokens);
        /* What is kept is the utterance's own: it starts no earlier. */
        if (d->t0_ms < 0)
            d->t0_ms = offset_ms + (t0_ms > keep_from_ms ? t0_ms : keep_from_ms);
        d->t1_ms = offset_ms + t1_ms;
        if (d->t1_ms <= d->t0_ms)
            d->t1_ms = d->t0_ms + whisper_time_ms(1);  /* one step of whisper.cpp's times */
    }
    if (n_tokens > 0 && rq->detail)
        d->p = (float)(p_sum / n_tokens);
}

/* A text that ends by saying a run of its words again loses the second
 * copy when the decoder invented it: "Unless to be rather cold-hearted
 * and rather selfish is to be ill-disposed. I'd like to be rather
 * cold-hearted and rather selfish is to be ill-disposed.", the second
 * copy's 13 words all at the utterance's last instant. The beam, the
 * fallback and more context all give the same text again; the word times
 * tell the invention apart from a speaker who says a sentence twice.
 * audio_ms: the utterance's own audio. */
static void cut_invented_copy(struct recognition *d, int64_t audio_ms)
{
    struct end_copy c;
    if (!find_end_copy(d->text, d->len, &c))
        return;
    int n = match_words(d->text, d->len, &d->heard, d->t0_ms, d->t1_ms, 0.0f, d->spans,
                        WORDS_CAP, NULL);
    if (n != c.n_words || !copy_is_invented(d->spans, n, c.first_word, c.copy_word, audio_ms))
        return;
    size_t at = c.copy_at;
    while (at > 0 && d->text[at - 1] == ' ')
        at--;
    d->text[at] = '\0';
    d->len = at;
}

/* The language the state's newest encoding holds, as whisper.cpp's own
 * detection judges it: the most likely language token after start of
 * transcript, its probability among the languages in *p and that of the
 * language guess in *p_guess. Reuses the cross-attention of the decode
 * just made, so it costs one decoder step. -1 when the step fails. */
static int language_heard(struct whisper_context *ctx, struct whisper_state *state,
                          int n_threads, int guess, float *p, float *p_guess)
{
    whisper_token sot = whisper_token_sot(ctx);
    if (whisper_decode_with_state(ctx, state, &sot, 1, 0, n_threads) != 0)
        return -1;
    const float *logits = whisper_get_logits_from_state(state);
    if (!logits)
        return -1;
    int n = whisper_lang_max_id() + 1;
    int best = -1;
    float top = -INFINITY;
    for (int i = 0; i < n; i++) {
        float v = logits[whisper_token_lang(ctx, i)];
        if (v > top) {
            top = v;
            best = i;
        }
    }
    double sum = 0.0;
    for (int i = 0; i < n; i++)
        sum += exp((double)(logits[whisper_token_lang(ctx, i)] - top));
    *p = (float)(1.0 / sum);
    *p_guess = guess >= 0 && guess < n
                   ? (float)(exp((double)(logits[whisper_token_lang(ctx, guess)] - top)) / sum)
                   : 0.0f;
    return best;
}

static int run_full(struct whisper_context *ctx, struct whisper_state *state,
                    const whisper_full_params &p, const struct recognizer_request *rq,
                    char *why, size_t cap)
{
    int rc;
    try {
        rc = whisper_full_with_state(ctx, state, p, rq->samples, (int)rq->n);
    } catch (...) {  /* nothing may cross the C interface */
        snprintf(why, cap, "whisper_full threw an exception; the decode gave nothing");
        return -1;
    }
    if (rc != 0) {
        snprintf(why, cap, "whisper_full failed with code %d", rc);
        return -1;
    }
    return 0;
}

static int decode_in(struct whisper_context *ctx, struct whisper_state *state,
                     const struct recognizer_request *rq, const char *language, char *why,
                     size_t cap)
{
    char room[1400];
    whisper_full_params p = decode_params(ctx, rq, language, prompt_text(rq, room, sizeof room));
    int loops = 0;
    p.logits_filter_callback_user_data = &loops;
    if (run_full(ctx, state, p, rq, why, cap) != 0)
        return -1;
    /* With the fallback, a warmer decode that looped and was cut off can be
     * taken over the plain one whisper.cpp judged failed: short windows
     * padded with silence gave "available at. Available at. Available at.
     * Available". The decode without the fallback is the better text. */
    if (loops > 0 && p.temperature_inc > 0.0f) {
        p.temperature_inc = 0.0f;
        if (run_full(ctx, state, p, rq, why, cap) != 0)
            return -1;
    }
    return 0;
}

/* When the detection leaves the guess: short windows of clear speech are
 * often given to another language with 0.2 to 0.6 while the guess keeps a
 * fair share, and a top language below one half is as often wrong as
 * right; a real change of language comes out at 0.6 to 0.8 with little
 * left for the guess. */
static int leaves_guess(float p_heard, float p_guess)
{
    return p_heard >= 0.5f && p_heard >= 2.0f * p_guess;
}

int recognize(struct whisper_context *ctx, struct whisper_state *state,
              const struct recognizer_request *rq, struct recognition *out, char *why,
              size_t cap)
{
    int detect = language_is_auto(rq->language);
    const char *code = rq->language;
    if (detect)
        code = rq->guess && rq->guess[0] && whisper_lang_id(rq->guess) >= 0 ? rq->guess : "en";
    if (decode_in(ctx, state, rq, code, why, cap) != 0)
        return -1;
    collect_segments(ctx, state, rq, out);
    out->language_sure = !detect;
    if (detect) {
        int heard = -1;
        float p = 0.0f, p_guess = 0.0f;
        try {
            heard = language_heard(ctx, state, rq->n_threads, whisper_lang_id(code), &p,
                                   &p_guess);
        } catch (...) {
            heard = -1;  /* the text in the guess stands */
        }
        int leave = heard >= 0 && heard != whisper_lang_id(code) && leaves_guess(p, p_guess);
        out->language_sure = leave || (heard == whisper_lang_id(code) && p >= 0.5f);
        if (leave) {
            code = whisper_lang_str(heard);
            if (decode_in(ctx, state, rq, code, why, cap) != 0)
                return -1;
            collect_segments(ctx, state, rq, out);
        }
    }
    out->len = collapse_repeats(out->text, out->len);
    cut_invented_copy(out, rq->real_ms - rq->keep_from_ms);
    /* the code, also for a language given by its full name */
    int id = code && code[0] ? whisper_lang_id(code) : -1;
    snprintf(out->language, sizeof out->language, "%s",
             id >= 0 ? whisper_lang_str(id) : code ? code : "");
    return 0;
}
