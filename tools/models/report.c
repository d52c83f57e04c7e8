/* Messages and sizes for the user. Failures go out as one complete line,
 * so that a caller that keeps only stderr's last line keeps the reason. */
#include "report.h"

#include <stdarg.h>
#include <stdio.h>

static void vline(const char *prefix, const char *name, const char *fmt, va_list ap)
{
    char text[2048];
    vsnprintf(text, sizeof text, fmt, ap);
    fprintf(stderr, "%s%s%s%s\n", prefix, name ? name : "", name ? ": " : "", text);
}

void report_error(const char *name, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vline("tarnovox-models: ", name, fmt, ap);
    va_end(ap);
}

void report_note(const char *name, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vline("", name, fmt, ap);
    va_end(ap);
}

void report_size(int64_t bytes, char *out, size_t cap)
{
    static const char *const units[] = {"B", "kB", "MB", "GB", "TB"};
    double v = (double)bytes;
    int u = 0;
    while (v >= 1000.0 && u < 4) {
        v /= 1000.0;
        u++;
    }
    if (u == 0)
        snprintf(out, cap, "%lld B", (long long)bytes);
    else
        snprintf(out, cap, "%.1f %s", v, units[u]);
}
