/* One run of tarnovox-stream: the input, the output, and the feeding loop
 * that moves audio into the library and results out of it. */
#ifndef TARNOVOX_STREAM_SESSION_H
#define TARNOVOX_STREAM_SESSION_H

#include "audio_input.h"
#include "../common/options.h"
#include "output.h"
#include "progress.h"

#include <tarnovox.h>

#include <signal.h>
#include <stdint.h>

/* Set by SIGINT, SIGTERM or SIGHUP to the signal's number. */
extern volatile sig_atomic_t stop_signal;

struct session {
    const struct options *opt;
    char model[4096];           /* the model file that --model names */
    struct tarnovox_model_params model_params;
    tarnovox_model *loaded;     /* the model, null until it loads */
    tarnovox_stream *stream;    /* null until it runs */
    struct audio_source *src;
    struct output out;
    struct progress bar;
    int64_t written;            /* samples written to the library */
    char seen_error[256];       /* the stream's decode failure already reported */
    int warned_behind;
    int warned_scale;           /* samples far outside -1..1 were said */
    int stopped;                /* the stream is stopped: its counters are reset */
};

int64_t monotonic_us(void);

/* Reads one document from the stream into the output, and reports a new
 * decode failure of the stream. */
void session_poll(struct session *s);

/* Feeds the whole input (or until a signal).
 * Returns 0, or -1 on an input error with the reason in err. */
int session_feed(struct session *s, char *err, size_t err_len);

#endif
