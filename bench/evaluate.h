/* One evaluated run: the stream, then the offline baseline, then the
 * figures, the table, the JSON object and the picture. */
#ifndef BENCH_EVALUATE_H
#define BENCH_EVALUATE_H

#include "feed.h"
#include "metrics.h"
#include "report.h"

#include <string>

struct eval_request {
    std::string wav;
    std::string model;
    std::string ref_path;   /* "" compares against the offline transcript */
    std::string gate;       /* "silero", "energy", "off", or "" to leave the environment */
    int threads = 0;        /* 0 leaves TARNOVOX_THREADS as it is */
    int step_ms = 500;
    int length_ms = 5000;
    feed_options feed;
    std::string plot_path;  /* "" for no picture */
};

/* Puts the gate and thread choices into the environment the library reads
 * at start. */
void apply_stream_environment(const eval_request &req);

/* Runs everything for req; prints the table to stdout and returns the JSON
 * text, or "" after printing the reason to stderr. */
std::string evaluate(const eval_request &req, const report_context &ctx);

#endif
