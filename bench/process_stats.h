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

/* The "key:" line of /proc/PID/status in KiB (VmRSS, VmHWM, ...); pid 0 is
 * this process. -1 when unreadable, as when the process has gone. */
int64_t status_kib(int pid, const char *key);

/* Proportional set size from /proc/PID/smaps_rollup in KiB: shared pages
 * (libraries, a page cache mapping) are split between the processes that
 * map them, so the sum over processes counts each page once. -1 when
 * unreadable. */
int64_t pss_kib(int pid);

#endif
