/* The seven calls' configuration: tarnovox_start's arguments and the
 * TARNOVOX_* environment variables turned into the settings of the default
 * stream and its model. Pure functions, no state. */
#ifndef TARNOVOX_START_CONFIG_H
#define TARNOVOX_START_CONFIG_H

#include "config.h"
#include "tarnovox.h"

#include <stdint.h>

/* The settings proper are held as the settings table holds them, so that
 * the default stream is made from them like any other. */
struct stream_config {
    int32_t length_ms;    /* from the length argument: the utterance bound's start */
    int32_t n_threads;
    int32_t quiet_logs;   /* 1: install the log filter */
    struct tarnovox_params params;  /* step_ms from the arguments, not the environment */
};

/* Fills c from the step and length arguments, then from the stream
 * settings' variables through the settings table (TARNOVOX_MAX_UTTERANCE_MS,
 * TARNOVOX_ENDPOINT_MS, TARNOVOX_VAD, ...), and TARNOVOX_THREADS (as
 * threads_from_env reads it) and TARNOVOX_LOG, read through get. n_procs
 * is the number of online processors. Unset, empty and out-of-range values
 * keep the defaults. */
void read_config(struct stream_config *c, int32_t step_arg, int32_t length_arg,
                 env_getter get, long n_procs);

#endif
