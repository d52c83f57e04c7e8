/* The open utterance and its life: opened, extended, decoded live, cut
 * at its length limit and committed with its final result. */
#ifndef TARNOVOX_UTTERANCE_H
#define TARNOVOX_UTTERANCE_H

#include "words.h"

#include <stdint.h>

struct tarnovox_stream;

/* Longest text one decode can produce, terminator included. */
enum { JOINED_TEXT_CAP = 8192 };

/* The end of the previous final text given as the prompt of the utterance
 * after a length cut, terminator included. */
enum { SPLIT_PROMPT_CAP = 201 };

/* The end of the recent finals kept for the prompt of the next
 * utterance, terminator included; the prompt takes SPLIT_PROMPT_CAP - 1
 * bytes of it. */
enum { FINALS_CONTEXT_CAP = 401 };

/* The zone before an utterance's length limit that is searched for a
 * pause to cut at, in samples: at most 3 s. */
enum { CUT_SEARCH = 48000 };

/* The open utterance. */
struct utterance {
    int32_t active;
    int64_t t0_samples;
    int64_t t1_samples;
    int32_t id;
    int32_t live_len;
    /* The latest live text pushed for the open utterance, so that a live
     * result is suppressed only when its words are unchanged, not merely
     * its length. */
    char live_text[JOINED_TEXT_CAP];
    /* The times and latency of that live result, for its promotion when
     * the final decode yields nothing. */
    int64_t live_t0_ms;
    int64_t live_t1_ms;
    int32_t live_latency_ms;
    /* The newest live decode: its window and its text's times, so that a
     * final decode of the same window can take its text instead. */
    int32_t live_valid;
    int64_t live_start_samples;
    int64_t live_end_samples;
    int64_t live_text_t0_ms;
    int64_t live_text_t1_ms;
    /* The newest live window, and the live text, were decoded by the live
     * model (live_model): a final takes text of the stream's own model
     * only. */
    int32_t live_window_other;
    int32_t live_text_other;
    /* The prompt of an utterance opened by a length cut, or the end of
     * the stream's last finals (prompt_from_finals), or empty. */
    char prompt[SPLIT_PROMPT_CAP];
    int32_t prompt_from_finals;
    /* The prompt is the end of the final an agreement committed just
     * before the utterance: only the decodes of its final take it, since
     * the small models, prompted, often give a live decode no timestamps
     * and so no word times for the next commit. */
    int32_t prompt_finals_only;
    /* Where the quiet after the newest speech reached the early decode's
     * length, or -1. */
    int64_t early_at_samples;
    /* Under language auto: the language detected on the utterance's first
     * decode that gave text, which its later decodes use; empty before. */
    char language[8];
    /* With result_detail: the live text's language, p and words (spans of
     * live_text). */
    char live_language[8];
    float live_p;
    int32_t live_n_words;
    struct word_span live_words[WORDS_CAP];
};

/* The utterance's life (utterance.cpp). What a decode is for: a live
 * result (left out when the model's decode slots are all busy), a live
 * result decoded ahead for the final that follows (the early decode before
 * an endpoint, the part before a length cut: scheduled as a final), or a
 * final result. */
enum decode_kind { DECODE_LIVE = 0, DECODE_FINAL = 1, DECODE_AHEAD = 2 };
/* Decodes samples [start, end) of the stream as a result of utterance id
 * and pushes it; returns 1 when a result was pushed. The caller holds no
 * lock. */
int decode_utterance(struct tarnovox_stream *st, int64_t start, int64_t end, int32_t id,
                     enum decode_kind kind);
/* Opens the utterance [t0, t1) under the next id; mu is held. */
void open_utterance(struct tarnovox_stream *st, int64_t t0, int64_t t1);
/* Ends the open utterance at end (0 or past its end: at its end) with its
 * final result: the newest live text when it covers the same window, else
 * a final decode, else the newest live text read or not. The one commit
 * path of the loop and of stop. The caller holds no lock. */
void commit_utterance(struct tarnovox_stream *st, int64_t end);
/* Marks the open utterance closed (times -1, no live text, no prompt);
 * its id stays. The caller holds mu, or no decode thread exists. */
void close_utterance(struct tarnovox_stream *st);
/* The end of the newest final text, starting at a word, into out
 * (SPLIT_PROMPT_CAP bytes). */
void split_prompt(struct tarnovox_stream *st, char *out);
/* Stop's flush: the open utterance, up to its length limit, is committed.
 * The caller holds no lock and no decode thread exists. */
void flush_utterance(struct tarnovox_stream *st);
/* Speech in [t0, t1): extends the open utterance, or opens one. Takes mu. */
void extend_utterance(struct tarnovox_stream *st, int64_t t0, int64_t t1);
/* The open utterance has grown past the limit: commits the part before a
 * cut (at the deepest pause near the limit) and reopens the rest under the
 * next id, as often as the limit requires. */
void cut_long_utterance(struct tarnovox_stream *st);
/* A live decode of the open utterance, unless audio is waiting behind it
 * (the loop would fall behind) or, past sparse_live_ms, the last live
 * window ended less than two steps ago. */
void live_decode(struct tarnovox_stream *st);
/* Decodes the open utterance up to t1 as a live result, so that the final
 * can take its text once the endpoint confirms. */
void early_decode(struct tarnovox_stream *st, int64_t t1);

#endif
