/* Clocks and the process's own CPU and memory figures. */
#ifndef BENCH_PROCESS_STATS_H
#define BENCH_PROCESS_STATS_H

#include <stdint.h>

/* Monotonic microseconds; the one clock every wall time here is read on. */
int64_t mono_us(void);

void sleep_until_us(int64_t when_us);
void sleep_for_us(int64_t us);

/* User plus system CPU seconds of the whole process so far. */
double process_cpu_s(void);

/* Peak resident set of the process so far, in KiB (ru_maxrss). */
int64_t peak_rss_kib(void);

/* Resident set now, in KiB, from /proc/self/statm; -1 when unreadable. */
int64_t current_rss_kib(void);

#endif
