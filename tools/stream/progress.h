/* The progress bar of a --fast run on a terminal: how much of the file the
 * recogniser has taken, the time so far and the speed against real time. */
#ifndef TARNOVOX_STREAM_PROGRESS_H
#define TARNOVOX_STREAM_PROGRESS_H

#include <stdint.h>

struct progress {
    int enabled;
    int drawn;
    int64_t total_ms;
    int64_t started_us;
};

/* total_ms is the file's length; a bar needs one, so -1 disables it. */
void progress_init(struct progress *p, int enabled, int64_t total_ms, int64_t now_us);

void progress_draw(struct progress *p, int64_t done_ms, int64_t now_us);

/* Removes the bar from the terminal. */
void progress_clear(struct progress *p);

#endif
