/* The result documents of tarnovox_read, parsed into plain records. */
#ifndef BENCH_DOCUMENTS_H
#define BENCH_DOCUMENTS_H

#include <stdint.h>
#include <string>
#include <vector>

struct result_item {
    int id = 0;
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    std::string text;
    int64_t latency_ms = -1;
    bool final = false;
};

struct stream_stats {
    int64_t steps = 0, decodes = 0, vad_skips = 0, final_segments = 0;
    int64_t dropped_samples = 0, step_ms = 0, max_utterance_ms = 0;
    int64_t audio_ms = 0, processed_ms = 0, elapsed_ms = 0;
    int64_t next_id = 0, committed_t1_ms = 0, live_id = 0;
    int64_t lat_avg_ms = 0, lat_max_ms = 0, lat_samples = 0;
    int64_t decode_avg_ms = -1;  /* -1 until a decode ran */
    bool live = false;
    std::string gate;
};

struct stream_document {
    bool ok = false;       /* count, segments and stats were all there */
    std::string error;     /* the "error" member of an error document */
    std::vector<result_item> items;
    stream_stats stats;
};

/* Parses one document; a null text gives ok == false. */
stream_document parse_document(const char *json);

#endif
