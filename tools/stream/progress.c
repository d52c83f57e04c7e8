/* Drawn on stderr in place; stdout stays free for results. */
#include "progress.h"

#include <stdio.h>

enum { BAR_WIDTH = 30 };

void progress_init(struct progress *p, int enabled, int64_t total_ms, int64_t now_us)
{
    p->enabled = enabled && total_ms > 0;
    p->drawn = 0;
    p->total_ms = total_ms;
    p->started_us = now_us;
}

void progress_draw(struct progress *p, int64_t done_ms, int64_t now_us)
{
    if (!p->enabled)
        return;
    if (done_ms > p->total_ms)
        done_ms = p->total_ms;
    if (done_ms < 0)
        done_ms = 0;
    int64_t elapsed_ms = (now_us - p->started_us) / 1000;
    int filled = (int)(done_ms * BAR_WIDTH / p->total_ms);
    char bar[BAR_WIDTH + 1];
    for (int i = 0; i < BAR_WIDTH; i++)
        bar[i] = i < filled ? '#' : '-';
    bar[BAR_WIDTH] = '\0';
    double speed = elapsed_ms > 0 ? (double)done_ms / (double)elapsed_ms : 0.0;
    fprintf(stderr, "\r\033[K[%s] %3d%%  %02lld:%02lld elapsed  %.1fx", bar,
            (int)(done_ms * 100 / p->total_ms), (long long)(elapsed_ms / 60000),
            (long long)(elapsed_ms / 1000 % 60), speed);
    p->drawn = 1;
}

void progress_clear(struct progress *p)
{
    if (!p->drawn)
        return;
    fputs("\r\033[K", stderr);
    p->drawn = 0;
}
