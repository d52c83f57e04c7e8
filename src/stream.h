/* One stream's state: its settings, its audio ring, the open utterance, the
 * decode loop's and the gate's working state, and its pending results.
 * Internal to the library (hidden visibility).
 *
 * Locking: mu guards the ring, the counters, the open utterance and the
 * pending list. The settings, the model and the gate's context are written
 * only while no decode thread exists and are read by the decode side
 * without mu; so are the loop's own fields (struct loop_state), which only
 * the one thread decoding for the stream touches. The decode side never
 * holds mu while it runs the speech gate or whisper.cpp. ctl_mu serialises
 * whole stop calls on the stream. Lock order: ctl_mu, then mu. */
#ifndef TARNOVOX_STREAM_H
#define TARNOVOX_STREAM_H

#include "clock.h"
#include "energy_gate.h"
#include "error.h"
#include "gate.h"
#include "recognizer.h"
#include "registry.h"
#include "tarnovox.h"
#include "words.h"

#include <ggml.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

struct whisper_vad_context;

/* Longest text one decode can produce, terminator included. */
enum { JOINED_TEXT_CAP = 8192 };

/* The end of the previous final text given as the prompt of the utterance
 * after a length cut, terminator included. */
enum { SPLIT_PROMPT_CAP = 201 };

/* Gate frames kept for the search of a pause to cut at. */
enum { FRAME_LOG_CAP = 4096 };

/* One Silero frame, 32 ms. */
enum { VAD_FRAME_SAMPLES = 512 };

/* A result's word as the document gives it. */
struct pend_word {
    int64_t t0_ms, t1_ms;
    float p;
    char *text;          /* in the item's words_text */
};

struct pend_item {
    int32_t id;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t latency_ms;  /* negative: no latency figure */
    int32_t final;
    char *text;          /* owned, valid UTF-8 */
    /* With result_detail: the language decoded, the confidence (negative:
     * none) and the words (owned, one allocation with their texts). */
    int32_t detail;
    char language[8];
    float p;
    int32_t n_words;
    struct pend_word *words;
};

/* What a result says beyond its text, for result_detail. words spans the
 * text, in order; null with n_words 0 for none. */
struct result_detail {
    const char *language;
    float p;
    const struct word_span *words;
    int32_t n_words;
};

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
    /* The prompt of an utterance opened by a length cut, or empty. */
    char prompt[SPLIT_PROMPT_CAP];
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

/* The decode loop's working state: only the thread decoding for the
 * stream touches it (the decode thread, then stop's drain). */
struct loop_state {
    /* The gate frames of the recent audio; a ring of the newest
     * FRAME_LOG_CAP frames, and room to gather those of a cut's search. */
    struct gate_frame frame_log[FRAME_LOG_CAP];
    struct gate_frame cut_frames[FRAME_LOG_CAP];
    int frame_head, frame_count;
    /* With an endpoint: the part of a gate frame left over from the
     * previous block, judged once the rest has arrived; the end of the
     * newest speech frame; where the current step ends, and whether it held
     * speech. */
    float carry[VAD_FRAME_SAMPLES];
    int64_t carry_n, carry_at_samples;
    int64_t last_speech_end_samples;
    int64_t step_end_samples;
    int step_heard;
    /* Steps shorter than a Silero window, gathered for the whole-step
     * gate. */
    float short_steps[2 * VAD_FRAME_SAMPLES];
    int64_t short_n, short_at_samples;
    /* The energy gate's view of the stream's background. */
    struct energy_gate energy;
    /* Set while stop drains the ring: finals only, no live decodes. */
    int draining;
    /* The newest final text, for the prompt of the utterance after a
     * cut. */
    char last_final[JOINED_TEXT_CAP];
    /* The newest decode's text, and with result_detail its words. */
    struct recognition rec;
    struct word_span words[WORDS_CAP];
    int32_t n_words;
    /* Under language auto: the language of the newest decode with text. */
    char language[8];
};

struct tarnovox_stream {
    pthread_mutex_t mu;
    pthread_cond_t cv;
    pthread_mutex_t ctl_mu;
    pthread_t thread;
    int32_t thread_started;
    int32_t quit;
    int32_t running;   /* created and not yet stopped: writes are taken */
    int32_t stopping;  /* stop has begun: writes are taken and never decoded */

    struct tarnovox_model *model;       /* one reference, until stop */
    struct whisper_vad_context *vctx;   /* the stream's own Silero context */
    /* The checked settings; gate auto is settled at creation. */
    struct tarnovox_params cfg;
    /* The newest failure of the decode side. */
    int32_t error_code;
    char error_text[256];
    /* Why gate auto did not get Silero, or empty; gate_found_unusable:
     * a Silero file was there and could not be used. */
    char gate_note[512];
    int32_t gate_found_unusable;
    /* The gate the stream was created with, which stop leaves as it was. */
    int32_t gate_in_use;

    float *ring;
    int32_t ring_cap;
    int32_t ring_len;
    int32_t ring_head;
    int64_t total_samples;
    int64_t processed_samples;
    int64_t dropped_samples;  /* every overwrite, heard or not */
    int64_t lost_samples;     /* overwritten before the decode loop took them */

    int64_t committed_t1_ms;
    int32_t in_speech;

    struct pend_item *pend;
    int32_t n_pend;
    int32_t pend_cap;
    int32_t next_id;

    int64_t steps;
    int64_t decodes;
    int64_t vad_skips;
    int64_t final_segments;
    int64_t t_start_us;
    int64_t lat_sum_ms;
    int64_t lat_max_ms;
    int32_t lat_samples;
    int64_t decode_ms_sum;
    int32_t decode_count;
    int64_t final_reuses;   /* finals that took the newest live text */
    int64_t pause_splits;   /* length cuts in a pause */
    int64_t forced_splits;  /* length cuts through speech */
    int64_t live_skips;     /* live decodes left out */
    int64_t lost_results;   /* results stored without their text (out of memory) */
    int64_t careful_decodes; /* finals' decodes with the beam, fallback, context or whole encoder */

    struct utterance u;
    struct loop_state loop;

    /* In the registry, for exit, unload and fork. */
    struct live_link live;
};

/* An error of the stream's decode side, kept with its code for
 * tarnovox_stream_last_error. The caller holds no lock. */
void stream_error(struct tarnovox_stream *st, int32_t code, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));


/* Stream life (stream.cpp). Creates a stream on m (which it retains)
 * with checked settings p and starts its decode thread; null with err
 * filled on failure. */
struct tarnovox_stream *stream_create(struct tarnovox_model *m, const struct tarnovox_params *p,
                                      struct tarnovox_error *err);
/* Frees a stopped or never-started stream's memory. */
void stream_free(struct tarnovox_stream *st);

/* Ring (ring.cpp). Appends n samples; the caller holds mu. */
void ring_append(struct tarnovox_stream *st, const float *pcm, int64_t n);
/* Copies positions [a, b) that are still held into out, which has room for
 * b - a samples; returns the first position copied (a, or later when the
 * front was overwritten) and stores the count in *n (0 when nothing is
 * held). ring_read takes mu; ring_copy expects the caller to hold it. */
int64_t ring_read(struct tarnovox_stream *st, int64_t a, int64_t b, float *out, int64_t *n);
int64_t ring_copy(struct tarnovox_stream *st, int64_t a, int64_t b, float *out, int64_t *n);

/* Allocation of the pending list and the result document goes through
 * this hook when it is set: tests make allocations fail with it. */
extern void *(*tarnovox_alloc_hook)(void *ptr, size_t size);
void *lib_realloc(void *ptr, size_t size);

/* Pending list (pending.cpp); the caller holds mu. */
void pend_push(struct tarnovox_stream *st, int32_t id, int64_t t0_ms, int64_t t1_ms,
               const char *text, int32_t latency_ms, int32_t final);
/* The same with the detail of result_detail (detail may be null: none);
 * the words' times are kept inside t0_ms..t1_ms and rising. */
void pend_push_detail(struct tarnovox_stream *st, int32_t id, int64_t t0_ms, int64_t t1_ms,
                      const char *text, int32_t latency_ms, int32_t final,
                      const struct result_detail *detail);
void pend_clear(struct tarnovox_stream *st);
void pend_free(struct tarnovox_stream *st);

/* Result document (document.cpp). The stream's document, or null when out
 * of memory; drains the pending list when written. Takes mu. */
char *stream_document(struct tarnovox_stream *st);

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

/* Segmenter (segmenter.cpp): the decode thread's start routine, and, once
 * that thread has ended, stop's drain of the audio still waiting in the
 * ring, judged and committed as the loop would with final decodes only.
 * The caller holds no lock. */
void *decode_thread(void *arg);
void drain_waiting_audio(struct tarnovox_stream *st);

#endif
