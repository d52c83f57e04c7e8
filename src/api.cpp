/* The seven calls: a thin layer over one default stream with a model of its
 * own, configured from tarnovox_start's arguments and the TARNOVOX_*
 * environment, with failures reported through the process's error text. */
#include "api.h"

#include "config.h"
#include "model.h"
#include "model_folders.h"
#include "params.h"
#include "stream.h"
#include "tarnovox.h"

#include <stdlib.h>
#include <string.h>
#include <whisper.h>

/* ctl_mu serialises whole start and stop calls, so that two host threads
 * never stop the same stream or load models over each other. use_lock
 * guards the default stream's pointer: writes and reads hold it shared for
 * their call, start takes it alone to replace the stream. Lock order:
 * ctl_mu, use_lock, then the stream's own. */
static pthread_mutex_t ctl_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_rwlock_t use_lock = PTHREAD_RWLOCK_INITIALIZER;
static struct tarnovox_stream *default_stream;

struct tarnovox_stream *api_swap_default(struct tarnovox_stream *st)
{
    pthread_rwlock_wrlock(&use_lock);
    struct tarnovox_stream *old = default_stream;
    default_stream = st;
    pthread_rwlock_unlock(&use_lock);
    return old;
}

static const char *env_value(const char *name)
{
    return getenv(name);
}

/* Loads the model and creates the stream, without use_lock, so that host
 * writes and reads on other threads are not held up by a load. A missing
 * or unusable VAD model is no error: the energy gate serves, and the error
 * text says why. */
static struct tarnovox_stream *start_stream(const char *model_path, int32_t step_ms,
                                            int32_t length_ms)
{
    char file[4096];
    struct tarnovox_error found;
    if (model_file_find(model_path, file, sizeof file, &found) != TARNOVOX_OK) {
        set_error(found.text);
        return NULL;
    }
    model_path = file;
    struct stream_config c;
    read_config(&c, step_ms, length_ms, env_value, usable_processors());
    if (!language_known(c.params.language)) {
        set_errorf("unknown language code: %s", c.params.language);
        return NULL;
    }
    struct stream_settings s;
    settings_from_params(&c.params, &s);
    char *vad = NULL;
    if (s.gate == GATE_SILERO && !(vad = vad_path_default(model_path, getenv("TARNOVOX_VAD_MODEL"))))
        s.gate = GATE_ENERGY;
    struct tarnovox_error err;
    char load_error[1024];
    struct tarnovox_model *m =
        model_load(model_path, vad, 1, c.n_threads, c.quiet_logs, &err, load_error,
                   sizeof load_error);
    free(vad);
    if (!m) {
        set_error(load_error);
        return NULL;
    }
    char reason[1024];
    int32_t vad_missing = 0;
    struct stream_options o;
    o.ring_cap = ring_capacity(c.params.max_utterance_ms, c.length_ms, c.params.step_ms);
    o.gate_fallback = 1;
    o.fallback_reason = reason;
    o.reason_cap = sizeof reason;
    o.vad_missing = &vad_missing;
    o.process_errors = 1;
    struct tarnovox_stream *st = stream_create(m, &s, &o, &err);
    model_release(m);  /* the stream holds its own reference */
    if (!st) {
        set_error(err.text);
        return NULL;
    }
    /* No Silero file at all is the ordinary energy-gate setup: the stats'
     * "gate_note" says so and the error text stays clear. A file that is
     * there and unusable is worth the error text. */
    set_error("no error");
    if (reason[0] && !vad_missing)
        set_error(reason);
    return st;
}

extern "C" TARNOVOX_API int tarnovox_start(const char *model_path, int32_t step_ms,
                                           int32_t length_ms)
{
    if (!model_path || !model_path[0]) {
        set_error("model_path is NULL or empty");
        return -1;
    }
    pthread_mutex_lock(&ctl_mu);
    /* The stream before stays readable until this start succeeds. */
    if (default_stream)
        stream_stop(default_stream);
    struct tarnovox_stream *st = start_stream(model_path, step_ms, length_ms);
    if (st) {
        struct tarnovox_stream *old = api_swap_default(st);
        if (old)
            stream_destroy(old);
    }
    pthread_mutex_unlock(&ctl_mu);
    return st ? 0 : -1;
}

void api_stop(void)
{
    pthread_mutex_lock(&ctl_mu);
    if (default_stream)
        stream_stop(default_stream);
    pthread_mutex_unlock(&ctl_mu);
}

extern "C" TARNOVOX_API void tarnovox_stop(void)
{
    api_stop();
}

extern "C" TARNOVOX_API int32_t tarnovox_write(const float *pcm, int32_t n_samples)
{
    if (!pcm || n_samples <= 0) {
        set_error("pcm is NULL or n_samples <= 0");
        return -1;
    }
    pthread_rwlock_rdlock(&use_lock);
    int32_t rc = default_stream ? stream_write(default_stream, pcm, n_samples)
                                : TARNOVOX_E_STOPPED;
    pthread_rwlock_unlock(&use_lock);
    if (rc < 0) {
        set_error(MSG_NO_STREAM);
        return -1;
    }
    return rc;
}

extern "C" TARNOVOX_API char *tarnovox_read(void)
{
    pthread_rwlock_rdlock(&use_lock);
    char *out = NULL;
    int none = !default_stream;
    if (!none)
        out = stream_document(default_stream);
    pthread_rwlock_unlock(&use_lock);
    if (none) {
        set_error(MSG_NO_STREAM);
        return error_document();
    }
    return out;
}

void api_lock(void)
{
    pthread_mutex_lock(&ctl_mu);
    pthread_rwlock_wrlock(&use_lock);
}

void api_unlock(void)
{
    pthread_rwlock_unlock(&use_lock);
    pthread_mutex_unlock(&ctl_mu);
}

void api_after_fork_child(void)
{
    pthread_mutex_init(&ctl_mu, NULL);
    pthread_rwlock_init(&use_lock, NULL);
    /* the child starts with no stream, and may start its own; the parent's
     * copy stays in the registry, stopped */
    default_stream = NULL;
}
