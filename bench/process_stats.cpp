/*
 * Reads the monotonic clock, sleeps on it, and takes CPU and memory figures from getrusage and
 * /proc. The sleeps use the same clock as mono_us, so a deadline can be computed from its
 * readings.
 */
#include "process_stats.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

int64_t mono_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

void sleep_until_us(int64_t when_us)
{
    struct timespec ts;
    ts.tv_sec = (time_t)(when_us / 1000000);
    ts.tv_nsec = (long)(when_us % 1000000) * 1000;
    // The deadline is absolute, so restarting after a signal does not lengthen the sleep.
    // clock_nanosleep returns the error number itself and does not set errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL) == EINTR) {
    }
}

void sleep_for_us(int64_t us)
{
    sleep_until_us(mono_us() + us);
}

double process_cpu_s(void)
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 +
           (double)ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

int64_t peak_rss_kib(void)
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (int64_t)ru.ru_maxrss;
}

int64_t current_rss_kib(void)
{
    FILE *f = fopen("/proc/self/statm", "r");
    if (!f)
        return -1;
    long size = 0, resident = 0;
    int got = fscanf(f, "%ld %ld", &size, &resident);
    fclose(f);
    if (got != 2)
        return -1;
    // statm counts pages: with 4096-byte pages, 1000 resident pages become 4000 KiB.
    return (int64_t)resident * (sysconf(_SC_PAGESIZE) / 1024);
}

static int64_t kib_line(int pid, const char *file, const char *key)
{
    char path[64];
    if (pid > 0)
        snprintf(path, sizeof path, "/proc/%d/%s", pid, file);
    else
        snprintf(path, sizeof path, "/proc/self/%s", file);
    FILE *f = fopen(path, "r");
    if (!f)
        return -1;
    size_t klen = strlen(key);
    char line[256];
    int64_t kib = -1;
    while (fgets(line, sizeof line, f)) {
        // The colon test demands the whole key: "Pss" must not match "Pss_Anon:". The index is in
        // range because the prefix has already matched.
        if (strncmp(line, key, klen) == 0 && line[klen] == ':') {
            long long v = 0;
            if (sscanf(line + klen + 1, "%lld", &v) == 1)
                kib = v;
            // Only the first matching line counts; if no number follows the key, the result stays
            // -1.
            break;
        }
    }
    fclose(f);
    return kib;
}

int64_t status_kib(int pid, const char *key)
{
    return kib_line(pid, "status", key);
}

int64_t pss_kib(int pid)
{
    return kib_line(pid, "smaps_rollup", "Pss");
}
