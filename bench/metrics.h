/* The figures of one evaluated run, computed from the recording of the
 * stream, the reference text and the offline baseline. */
#ifndef BENCH_METRICS_H
#define BENCH_METRICS_H

#include "feed.h"
#include "offline.h"
#include "wer.h"

#include <stdint.h>
#include <string>
#include <vector>

struct live_view {
    int64_t wall_us;
    double stream_ms;  /* when it arrived, in stream time */
    int64_t t0_ms, t1_ms;
    std::string text;
    bool contradicted;  /* its words are not a prefix of the final's */
};

struct utterance_view {
    int id = 0;
    int finals = 0;  /* final results delivered; one is right */
    int64_t t0_ms = -1, t1_ms = -1;
    std::string text;
    int64_t final_wall_us = -1;
    double final_stream_ms = -1;
    bool final_after_stop = false;
    double latency_ms = -1;      /* measured here */
    int64_t lib_latency_ms = -1; /* the library's own figure */
    double first_live_ms = -1;   /* first live arrival after its start was written */
    int contradicted = 0;
    bool live_after_final = false;
    std::vector<live_view> lives;
};

struct spread {
    int n = 0;
    double p50 = 0, p95 = 0, max = 0, mean = 0;
};

/* Nearest-rank percentiles of v. */
spread spread_of(std::vector<double> v);

struct run_setup {
    std::string wav;
    std::string model;
    int step_arg = 500;
    int length_arg = 5000;
    std::string gate_asked;  /* "" when left to the environment */
    decode_settings decode;
};

struct eval_figures {
    run_setup setup;
    bool virtual_clock = false;
    std::string gate;
    int64_t step_ms = 0, length_ms = 0, max_utterance_ms = 0;
    int64_t file_ms = 0, audio_ms = 0;

    std::string stream_text;
    std::string reference;
    bool reference_is_offline = false;
    word_errors stream_errors;
    double stream_wer = 0;
    offline_result offline;
    word_errors offline_errors;
    double offline_wer = 0;  /* 0 by definition when it is the reference */

    std::vector<utterance_view> utterances;
    spread latency, lib_latency, first_live;
    int finals_after_stop = 0;
    int live_results = 0, churned = 0;

    int64_t decodes = 0, decode_avg_ms = -1;
    double decode_cost = 0;      /* decode time over audio time */
    double cpu_s = 0, cpu_cost = 0;
    double stream_cpu_s = 0, stream_cpu_cost = 0;
    int64_t peak_rss_kib = 0;
    int64_t rss_start_kib = 0, rss_quarter_kib = 0, rss_end_kib = 0, rss_max_kib = 0;
    double rss_growth_kib_per_min = -1; /* a quarter of the run to its end; -1: run under a minute */
    std::vector<rss_sample> rss;
    int64_t rss_origin_us = 0;

    int64_t max_lag_ms = 0, ring_samples = 0, lost_samples = 0, dropped_samples = 0;

    int without_final = 0, duplicate_finals = 0, live_after_final = 0, bad_documents = 0;
    /* Ids the stream handed out (below next_id) that never showed a result:
     * utterances whose audio was never transcribed. */
    int silent_ids = 0;
    int64_t next_id = 0;
    int64_t steps = 0, vad_skips = 0, lat_avg_ms = 0, lat_max_ms = 0;
};

/* The utterance length the library derives from its start arguments. */
int64_t effective_length_ms(int step_arg, int length_arg);

/* Ring capacity in samples for these lengths, as the library sizes it. */
int64_t ring_capacity_samples(int64_t max_utterance_ms, int64_t length_ms, int64_t step_ms);

/* Stream time at a wall time: on a real-time clock the audio written by
 * then plus the time since that write; on the virtual clock the audio
 * written by then. */
double stream_time_at(const feed_recording &rec, int64_t wall_us);

/* Everything but the offline baseline and the WER against it. */
void compute_stream_figures(const feed_recording &rec, eval_figures &f);

/* WER of stream and baseline against the reference; an empty reference
 * means the baseline's text is the reference. */
void compute_text_figures(const std::string &reference, eval_figures &f);

#endif
