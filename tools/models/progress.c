/* The download display. The rate is that of this run only, so that the
 * bytes a resumed download starts with do not make it look fast. */
#include "progress.h"

#include "report.h"

#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#define REDRAW_SECONDS 0.2
/* " 100% 999.9 MB / 999.9 MB  999.9 MB/s  99:59:59 left" */
#define TAIL_ROOM 52

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int terminal_columns(void)
{
    struct winsize ws;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20)
        return ws.ws_col;
    return 80;
}

static void format_duration(double seconds, char *out, size_t cap)
{
    long s = (long)(seconds + 0.5);
    if (s >= 3600)
        snprintf(out, cap, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        snprintf(out, cap, "%ld:%02ld", s / 60, s % 60);
}

static void draw(struct progress *p, double t)
{
    char have[32], total[32], rate[32] = "", when[40] = "--:-- left";
    report_size(p->done, have, sizeof have);
    report_size(p->total, total, sizeof total);
    double elapsed = t - p->started;
    int complete = p->done >= p->total;
    double per_second = elapsed >= 0.2 || (complete && elapsed > 0.0)
                            ? (double)(p->done - p->first) / elapsed
                            : 0.0;
    if (per_second > 0.0) {
        report_size((int64_t)per_second, rate, sizeof rate);
        strcat(rate, "/s");
    }
    if (complete) {
        strcpy(when, "in ");
        format_duration(elapsed, when + 3, sizeof when - 3);
    } else if (per_second > 0.0) {
        format_duration((double)(p->total - p->done) / per_second, when, sizeof when - 6);
        strcat(when, " left");
    }
    int percent = p->total > 0 ? (int)(p->done * 100 / p->total) : 0;
    char tail[192];
    snprintf(tail, sizeof tail, " %3d%% %s / %s  %s  %s", percent, have, total, rate, when);
    char head[256];
    int head_len = snprintf(head, sizeof head, "%s: %s ", p->label, p->file);
    /* sized for the longest tail, so that the bar keeps its width */
    int width = terminal_columns() - 1 - head_len - TAIL_ROOM - 2;
    if (width > 30)
        width = 30;
    char bar[40] = "";
    if (width >= 5) {
        int full = p->total > 0 ? (int)(p->done * width / p->total) : 0;
        for (int i = 0; i < width; i++)
            bar[i] = i < full ? '#' : '.';
        bar[width] = '\0';
    }
    /* \033[K clears what a longer earlier line left behind */
    fprintf(stderr, "\r%s%s%s%s%s\033[K", head, bar[0] ? "[" : "", bar, bar[0] ? "]" : "",
            tail);
    p->drawn = 1;
    p->drawn_at = t;
}

void progress_begin(struct progress *p, const char *label, const char *file, int64_t first,
                    int64_t total)
{
    memset(p, 0, sizeof *p);
    p->tty = isatty(STDERR_FILENO);
    p->label = label;
    p->file = file;
    p->first = p->done = first;
    p->total = total;
    p->started = now();
    if (p->tty) {
        draw(p, p->started);
        return;
    }
    char size[32], have[32];
    report_size(total, size, sizeof size);
    report_size(first, have, sizeof have);
    if (first > 0)
        report_note(label, "%s, %s, resuming after %s", file, size, have);
    else
        report_note(label, "%s, %s", file, size);
}

void progress_update(struct progress *p, int64_t done)
{
    p->done = done;
    if (!p->tty)
        return;
    double t = now();
    if (t - p->drawn_at >= REDRAW_SECONDS)
        draw(p, t);
}

void progress_end(struct progress *p)
{
    if (!p->tty || !p->drawn)
        return;
    draw(p, now());
    fputc('\n', stderr);
    p->drawn = 0;
}
