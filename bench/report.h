/* One run's figures as a table for a reader and as one JSON object. */
#ifndef BENCH_REPORT_H
#define BENCH_REPORT_H

#include "metrics.h"

#include <stdio.h>
#include <string>

struct report_context {
    int tail_ms = 0;
    std::string date;   /* UTC, when the run began */
    long nproc = 0;
};

void print_figures_table(FILE *out, const eval_figures &f, const report_context &ctx);

/* The JSON text of the run; written to path, or to stdout for "-". */
std::string figures_json(const eval_figures &f, const report_context &ctx);
bool write_text(const std::string &path, const std::string &text);

#endif
