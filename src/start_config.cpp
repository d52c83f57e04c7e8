#include "start_config.h"

#include "params.h"

#include <string.h>

static void derive_lengths(struct stream_config *c, int32_t a, int32_t b)
{
    c->params.step_ms = a <= 0 ? 500 : (a < 10000 ? a : 10000);
    int32_t base = a > 0 ? a : 500;
    int32_t len;
    if (b <= 0)
        len = base < 5000 ? 5000 : base;
    else
        len = base > b ? base : b;
    c->length_ms = len > 30000 ? 30000 : len;
    c->params.max_utterance_ms = c->length_ms < 2000 ? 2000 : c->length_ms;
}

void read_config(struct stream_config *c, int32_t step_arg, int32_t length_arg,
                 env_getter get, long n_procs)
{
    memset(c, 0, sizeof *c);
    /* The start's own defaults under the table's variables: no endpoint,
     * no sparse live decodes, the energy gate's level of old (quiet speech
     * needs the table's lower one), greedy finals, the step and utterance
     * bound of the arguments. */
    c->params = tarnovox_default_params();
    c->params.endpoint_ms = 0;
    c->params.sparse_live_ms = 0;
    c->params.split_context = 0;
    c->params.energy_threshold = 0.008f;
    c->params.beam = 0;
    c->params.fallback = 0;
    c->params.finals_prompt_gap_ms = 0;
    c->params.fragment_wait_ms = 0;
    c->params.commit_agreed_ms = 0;
    c->params.tokens_per_second = 0;
    c->params.live_model[0] = '\0';
    derive_lengths(c, step_arg, length_arg);
    c->n_threads = n_procs <= 0 ? 4 : (n_procs > 16 ? 16 : (int32_t)n_procs);
    c->quiet_logs = 1;
    int32_t step_ms = c->params.step_ms;
    params_overlay_env(&c->params, get);
    c->params.step_ms = step_ms;  /* an argument of start, not a variable */

    const char *v = get ? get("TARNOVOX_THREADS") : NULL;
    threads_from_env(v, &c->n_threads);
    v = get ? get("TARNOVOX_LOG") : NULL;
    if (v && v[0] == '1')
        c->quiet_logs = 0;
}

