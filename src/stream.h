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
#include "error.h"
#include "pending.h"
#include "registry.h"
#include "segmenter.h"
#include "tarnovox.h"
#include "utterance.h"

#include <ggml.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

struct whisper_vad_context;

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
    /* With live_model: the model of the live decodes, one reference and a
     * stream's share of its scheduler, until stop; else null. */
    struct tarnovox_model *live_model;
    struct whisper_vad_context *vctx;   /* the stream's own Silero context */
    /* The checked settings; gate auto is settled at creation. */
    struct tarnovox_params cfg;
    /* The newest failure of the decode side. */
    int32_t error_code;
    char error_text[sizeof(((struct tarnovox_error *)0)->text)];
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
    int64_t short_redecodes; /* short finals decoded again for words the live text had */
    int64_t clipped_samples; /* written beyond -1..1, heard clamped to full scale */
    int64_t agreed_commits;  /* finals of words two live decodes agreed on, the speech going on */
    /* decode_ms_sum and decodes split by what the decode was for: live
     * text, or text that becomes a final (finals and decodes ahead), with
     * the audio the windows held (trailing silence not counted) */
    int64_t live_decodes;
    int64_t live_decode_ms;
    int64_t live_window_ms;
    int64_t final_decodes;
    int64_t final_decode_ms;
    int64_t final_window_ms;

    struct utterance u;
    struct loop_state loop;

    /* In the registry, for exit, unload and fork. */
    struct live_link live;
};

/* Frees a stopped or never-started stream's memory. */
void stream_free(struct tarnovox_stream *st);

#endif
