/* Feeding a recording to the library and recording what comes back: every
 * write with the stream time it stands for, every document with the wall
 * time of its read, and the resident set along the way. */
#ifndef BENCH_FEED_H
#define BENCH_FEED_H

#include "documents.h"

#include <stdint.h>
#include <string>
#include <vector>

struct feed_options {
    bool virtual_clock = false;  /* as fast as the decoder allows */
    int tail_ms = 2000;          /* silence after the file, as a live input would go on */
    int max_lag_ms = 1000;       /* virtual clock: written minus processed, at most */
};

struct write_mark {
    int64_t wall_us;  /* when the write returned */
    int64_t end_ms;   /* stream time written so far */
};

/* One result as a read delivered it. Only results are kept per read: a
 * record of every read would grow the process by the harness's own
 * bookkeeping and blur the library's resident-memory figure. */
struct arrival {
    int64_t wall_us;      /* when the read was called */
    int64_t written_ms;   /* stream time written before it */
    bool after_stop;      /* the read that follows tarnovox_stop */
    result_item item;
};

/* The statistics over all reads, folded as they come. */
struct stats_fold {
    stream_stats last;        /* the last document before the stop */
    stream_stats after_stop;  /* the document after it */
    bool have_last = false;
    bool have_after_stop = false;
    int64_t max_lag_ms = 0;   /* audio_ms - processed_ms, largest seen */
    int64_t max_audio_ms = 0;
    int64_t max_dropped = 0;
    int reads = 0;
    int bad_reads = 0;
};

struct rss_sample {
    int64_t wall_us;
    int64_t rss_kib;
};

struct feed_recording {
    int64_t start_wall_us = 0;  /* tarnovox_start returned */
    int64_t stop_wall_us = 0;   /* tarnovox_stop returned */
    double cpu_at_start_s = 0;
    double cpu_at_stop_s = 0;
    int64_t peak_rss_kib = 0;   /* process peak once the stream stopped */
    int64_t file_ms = 0;
    int64_t fed_ms = 0;         /* file plus tail */
    bool virtual_clock = false;
    std::vector<write_mark> writes;
    std::vector<arrival> arrivals;
    stats_fold stats;
    std::vector<rss_sample> rss;
};

/* Starts the stream, plays pcm then the silent tail, waits for the decoder
 * to take everything, stops and reads once more. Returns false, with the
 * reason in err, when the stream did not start or a write failed. */
bool feed_stream(const std::string &model, int step_ms, int length_ms,
                 const std::vector<float> &pcm, const feed_options &opt,
                 feed_recording &rec, std::string &err);

#endif
