/* What a download shows while it runs: on a terminal a bar redrawn in
 * place with the bytes done of the total, the rate and the time left;
 * elsewhere (a log, a pipe) one line when the file starts. */
#ifndef TARNOVOX_MODELS_PROGRESS_H
#define TARNOVOX_MODELS_PROGRESS_H

#include <stdint.h>

struct progress {
    int tty;
    const char *label; /* the model's name */
    const char *file;  /* the file being fetched */
    int64_t total;     /* the file's full size */
    int64_t first;     /* bytes already there when this run began */
    int64_t done;
    double started;    /* monotonic seconds */
    double drawn_at;
    int drawn;         /* a bar is on the line */
};

/* Starts the display of file (total bytes, first of them already there). */
void progress_begin(struct progress *p, const char *label, const char *file, int64_t first,
                    int64_t total);

/* done bytes of the file are there; redraws at most a few times a second. */
void progress_update(struct progress *p, int64_t done);

/* Ends the display: a terminal's bar is drawn a last time and its line
 * ended, so that what follows starts on a line of its own. */
void progress_end(struct progress *p);

#endif
