/* One run of tarnovox-stream: the input, the output, and the feeding loop
 * that moves audio into the library and results out of it. */
#ifndef TARNOVOX_STREAM_SESSION_H
#define TARNOVOX_STREAM_SESSION_H

#include "audio_input.h"
#include "options.h"
#include "output.h"
#include "progress.h"

#include <signal.h>
#include <stdint.h>

/* Set by SIGINT or SIGTERM to the signal's number. */
extern volatile sig_atomic_t stop_signal;

struct session {
    const struct options *opt;
    char model[4096];           /* the model file that --model names */
    struct audio_source *src;
    struct output out;
    struct progress bar;
    int64_t written;            /* samples written to the library */
    char seen_error[512];       /* the library's last error already reported */
    int warned_behind;
    int stopped;                /* the stream is stopped: its counters are reset */
    int fatal;                  /* the library reported an error that ends the run */
};

int64_t monotonic_us(void);

/* Reads one document from the library into the output, and reports a new
 * library error. */
void session_poll(struct session *s);

/* Feeds the whole input (or until a signal or a fatal library error).
 * Returns 0, or -1 on an input error with the reason in err. */
int session_feed(struct session *s, char *err, size_t err_len);

#endif
