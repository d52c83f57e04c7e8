/* Several runs side by side: one table row per run's JSON object, and the
 * runs gathered into one JSON document. */
#ifndef BENCH_SUMMARY_H
#define BENCH_SUMMARY_H

#include <stdio.h>
#include <string>
#include <vector>

/* Prints one row per run (JSON texts as figures_json writes them) and
 * returns how many could be read. */
int print_summary_table(FILE *out, const std::vector<std::string> &runs);

/* {"date":..., "nproc":..., "runs":[...]}; "" when a run is not JSON. */
std::string combined_json(const std::vector<std::string> &runs, const std::string &date,
                          long nproc);

#endif
