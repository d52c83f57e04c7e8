/* The stream's state: the one stream record S, the open utterance U and
 * the pending results. Internal to the library (hidden visibility).
 *
 * Locking: mu guards every field of S and U and the pending array. Fields
 * written only while no decode thread exists (the configuration, ctx, vctx,
 * t_start_us) are read by the decode side without mu. The decode side never
 * holds mu while it runs the speech gate or whisper.cpp. ctl_mu serialises
 * whole start and stop calls; err_mu serialises writes of last_error. Lock
 * order: ctl_mu, then mu, then err_mu. */
#ifndef TARNOVOX_STREAM_H
#define TARNOVOX_STREAM_H

#include <ggml.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

struct whisper_context;
struct whisper_vad_context;

enum { GATE_OFF = 0, GATE_SILERO = 1, GATE_ENERGY = 2 };

enum { SAMPLES_PER_MS = 16 };

/* Longest text one decode can produce, terminator included. */
enum { JOINED_TEXT_CAP = 8192 };

/* The end of the previous final text given as the prompt of the utterance
 * after a length cut, terminator included. */
enum { SPLIT_PROMPT_CAP = 201 };

struct pend_item {
    int32_t id;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t latency_ms;  /* negative: no latency figure */
    int32_t final;
    char *text;          /* owned, valid UTF-8 */
};

struct stream_state {
    pthread_mutex_t mu;
    pthread_cond_t cv;
    pthread_t thread;
    int32_t thread_started;
    int32_t quit;
    int32_t running;

    struct whisper_context *ctx;
    struct whisper_vad_context *vctx;

    int32_t step_ms;
    int32_t length_ms;
    int32_t max_tokens;
    int32_t n_threads;
    int32_t max_utterance_ms;
    char language[32];
    float vad_threshold;
    float energy_threshold;
    int32_t gate;
    int32_t vad_pad_ms;
    int32_t endpoint_ms;     /* 0: an utterance ends at a whole silent step */
    int32_t split_context;   /* 1: prompt the utterance after a length cut */
    int32_t sparse_live_ms;  /* 0: a live decode every step */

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

    char last_error[1024];
};

struct utterance_state {
    int32_t active;
    int64_t t0;
    int64_t t1;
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
    int64_t live_start;
    int64_t live_end;
    int64_t live_text_t0_ms;
    int64_t live_text_t1_ms;
    /* The prompt of an utterance opened by a length cut, or empty. */
    char prompt[SPLIT_PROMPT_CAP];
};

extern struct stream_state S;
extern struct utterance_state U;

/* Wall-clock microseconds from the time of day. */
int64_t now_us(void);

/* "no stream running — call tarnovox_start first" */
extern const char MSG_NO_STREAM[];

/* Error text (error.cpp). Both serialise with other writers of the text. */
void set_errorf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void set_error(const char *msg);
/* Hold and release of the error text's lock around fork(); the child
 * makes it afresh. */
void lock_error_text(void);
void unlock_error_text(void);
void reset_error_lock(void);
/* Copies the error text into out (size bytes, always terminated). */
void copy_error(char *out, int size);

/* Log callback with the shape of ggml's: passes only error and continuation
 * lines to standard error. */
void quiet_log(enum ggml_log_level level, const char *text, void *user_data);
/* quiet 1: installs quiet_log in whisper.cpp and ggml, keeping the
 * callback it replaces; 0: puts that callback back. Called by start and
 * stop only, under ctl_mu. */
void set_log_filter(int quiet);
void remove_log_filter(void);

/* Ring (ring.cpp). Copies positions [a, b) that are still held into out,
 * which has room for b - a samples; returns the first position copied
 * (a, or later when the front was overwritten) and stores the count in
 * *n (0 when nothing is held). ring_read takes mu; ring_copy expects the
 * caller to hold it. */
int64_t ring_read(int64_t a, int64_t b, float *out, int64_t *n);
int64_t ring_copy(int64_t a, int64_t b, float *out, int64_t *n);

/* Allocation of the pending list and the result document goes through
 * this hook when it is set: tests make allocations fail with it. */
extern void *(*tarnovox_alloc_hook)(void *ptr, size_t size);
void *lib_realloc(void *ptr, size_t size);

/* Pending list (pending.cpp); the caller holds mu. */
void pend_push(int32_t id, int64_t t0_ms, int64_t t1_ms, const char *text,
               int32_t latency_ms, int32_t final);
void pend_clear(void);

/* Decoder (decoder.cpp); the caller holds no lock. */
int decode_utterance(int64_t start, int64_t end, int32_t id, int32_t final);
void commit_utterance(int64_t end);
/* Marks the open utterance closed (times -1, no live text, no prompt);
 * U.id stays. The caller holds mu, or no decode thread exists. */
void close_utterance(void);
/* The final decode of the open utterance gave nothing: its newest live
 * text, read by the host or not, becomes its final result. Takes mu. */
void promote_live(void);
/* The end of the newest final text, starting at a word, into out
 * (SPLIT_PROMPT_CAP bytes); takes mu. */
void split_prompt(char *out);
/* Forgets the newest final text; for start, while no decode runs. */
void forget_final_text(void);

/* Decode loop (decode_loop.cpp), the decode thread's start routine. */
void *decode_thread(void *arg);
/* Once the decode thread has ended: judges and commits the audio still
 * waiting in the ring as the loop would, with final decodes only. The
 * caller holds no lock. */
void drain_waiting_audio(void);

#endif
