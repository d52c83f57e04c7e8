/* The settings table: one axis at a time around the default (step 500 ms,
 * Silero gate, 2 threads), each setting in a process of its own. */
#ifndef BENCH_SWEEP_H
#define BENCH_SWEEP_H

#include "evaluate.h"

#include <string>
#include <vector>

/* The requests of the sweep, built from base (file, model, clock, tail). */
std::vector<eval_request> sweep_requests(const eval_request &base);

/* Runs each request in a child process and returns the JSON texts of the
 * runs that finished. */
std::vector<std::string> run_sweep(const std::vector<eval_request> &reqs,
                                   const report_context &ctx);

#endif
