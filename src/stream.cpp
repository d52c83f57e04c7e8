/* Stream control: the stream records, start with its configuration, model
 * loads and gate choice, and stop with the end of the decode thread and the
 * flush of the open utterance. */
#include "config.h"
#include "model.h"
#include "stream.h"
#include "tarnovox.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>
#include <whisper.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
struct stream_state S = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER};
#pragma GCC diagnostic pop
struct utterance_state U;

/* Serialises whole start and stop calls, so that two host threads never
 * join the same decode thread or load models over each other. */
static pthread_mutex_t ctl_mu = PTHREAD_MUTEX_INITIALIZER;

int64_t now_us(void)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

static void release_models(void)
{
    if (S.vctx) {
        whisper_vad_free(S.vctx);
        S.vctx = NULL;
    }
    if (S.ctx) {
        whisper_free(S.ctx);
        S.ctx = NULL;
    }
}

/* Decodes what is left of the open utterance as a final result; mu is held
 * on entry and on return, released around the decode. */
static void flush_open_utterance(void)
{
    if (!U.active)
        return;
    int64_t t0 = U.t0;
    int32_t id = U.id;
    int64_t reach = U.t1 > S.total_samples ? U.t1 : S.total_samples;
    int64_t limit = t0 + 16 * (int64_t)S.max_utterance_ms;
    int64_t end = limit < reach ? limit : reach;
    pthread_mutex_unlock(&S.mu);
    if (decode_utterance(t0, end, id, 1) == 0)
        promote_live();
    pthread_mutex_lock(&S.mu);
    if (S.committed_t1_ms < end / 16)
        S.committed_t1_ms = end / 16;
}

static void stop_stream(void)
{
    pthread_mutex_lock(&S.mu);
    if (!S.running && !S.thread_started && !S.ctx) {
        pthread_mutex_unlock(&S.mu);
        return;
    }
    S.quit = 1;
    pthread_cond_broadcast(&S.cv);
    if (S.thread_started) {
        pthread_mutex_unlock(&S.mu);
        pthread_join(S.thread, NULL);
        drain_waiting_audio();
        pthread_mutex_lock(&S.mu);
        S.thread_started = 0;
    }
    flush_open_utterance();
    close_utterance();
    release_models();
    free(S.ring);
    S.ring = NULL;
    S.ring_cap = 0;
    S.ring_len = 0;
    S.ring_head = 0;
    S.gate = GATE_OFF;
    S.total_samples = 0;
    S.processed_samples = 0;
    pthread_mutex_unlock(&S.mu);
}

static void apply_config(const struct stream_config *c)
{
    S.step_ms = c->step_ms;
    S.length_ms = c->length_ms;
    S.max_utterance_ms = c->max_utterance_ms;
    S.max_tokens = c->max_tokens;
    S.n_threads = c->n_threads;
    memcpy(S.language, c->language, sizeof S.language);
    S.vad_threshold = c->vad_threshold;
    S.energy_threshold = c->energy_threshold;
    S.vad_pad_ms = c->vad_pad_ms;
    S.endpoint_ms = c->endpoint_ms;
    S.split_context = c->split_context;
    S.sparse_live_ms = c->sparse_live_ms;
}

/* A missing or unusable VAD model is no error: the energy gate serves,
 * and the error text says why. */
static struct whisper_vad_context *choose_gate(const char *model_path, int32_t *gate,
                                               char *reason, size_t cap)
{
    *gate = GATE_OFF;
    if (vad_switched_off(getenv("TARNOVOX_VAD")))
        return NULL;
    *gate = GATE_ENERGY;
    char *path = vad_path_for(model_path, getenv("TARNOVOX_VAD_MODEL"));
    if (!path)
        return NULL;
    char why[256];
    struct whisper_vad_context *vctx = load_vad(path, why, sizeof why);
    if (vctx)
        *gate = GATE_SILERO;
    else
        snprintf(reason, cap, "VAD model %s not used (%s); the energy gate serves", path, why);
    free(path);
    return vctx;
}

static void reset_stream(int32_t cap)
{
    S.ring_cap = cap;
    S.ring_len = 0;
    S.ring_head = 0;
    S.total_samples = 0;
    S.processed_samples = 0;
    S.dropped_samples = 0;
    S.lost_samples = 0;
    S.lost_results = 0;
    pend_clear();
    close_utterance();
    U.id = 0;
    S.steps = 0;
    S.decodes = 0;
    S.vad_skips = 0;
    S.final_segments = 0;
    S.next_id = 1;
    S.committed_t1_ms = 0;
    S.in_speech = 0;
    S.lat_sum_ms = 0;
    S.lat_max_ms = 0;
    S.lat_samples = 0;
    S.decode_ms_sum = 0;
    S.decode_count = 0;
    S.final_reuses = 0;
    S.pause_splits = 0;
    S.forced_splits = 0;
    S.live_skips = 0;
    forget_final_text();
    S.t_start_us = now_us();
    set_error("no error");
}

static const char *env_value(const char *name)
{
    return getenv(name);
}

/* The models of a stream being started, loaded before it is published. */
struct loaded_models {
    struct whisper_context *ctx;
    struct whisper_vad_context *vctx;
    int32_t gate;
    float *ring;
    int32_t ring_cap;
    char vad_reason[1024];  /* why the Silero model is not used, or empty */
};

static void free_loaded(struct loaded_models *m)
{
    if (m->vctx)
        whisper_vad_free(m->vctx);
    if (m->ctx)
        whisper_free(m->ctx);
    free(m->ring);
}

/* Reads the settings and loads the models without mu, so that host
 * writes and reads on other threads are not held up by a load; ctl_mu
 * keeps every other start and stop out meanwhile. */
static int load_stream(const char *model_path, int32_t step_ms, int32_t length_ms,
                       struct stream_config *c, struct loaded_models *m)
{
    memset(m, 0, sizeof *m);
    read_config(c, step_ms, length_ms, env_value, usable_processors());
    if (!language_is_auto(c->language) && whisper_lang_id(c->language) < 0) {
        set_errorf("unknown language code: %s", c->language);
        return -1;
    }
    set_log_filter(c->quiet_logs);
    char why[256];
    m->ctx = load_recognizer(model_path, why, sizeof why);
    if (!m->ctx) {
        set_errorf("failed to load whisper model: %s: %s", model_path, why);
        return -1;
    }
    m->vctx = choose_gate(model_path, &m->gate, m->vad_reason, sizeof m->vad_reason);
    m->ring_cap = ring_capacity(c->max_utterance_ms, c->length_ms, c->step_ms);
    m->ring = (float *)calloc((size_t)m->ring_cap, sizeof(float));
    if (!m->ring) {
        free_loaded(m);
        set_error("out of memory allocating audio ring");
        return -1;
    }
    return 0;
}

/* Publishes the loaded stream and starts its thread; mu is held. */
static int publish_stream(const struct stream_config *c, struct loaded_models *m)
{
    apply_config(c);
    free(S.ring);
    S.ctx = m->ctx;
    S.vctx = m->vctx;
    S.gate = m->gate;
    S.ring = m->ring;
    reset_stream(m->ring_cap);
    if (m->vad_reason[0])
        set_error(m->vad_reason);
    S.quit = 0;
    S.running = 1;
    if (pthread_create(&S.thread, NULL, decode_thread, NULL) != 0) {
        S.running = 0;
        release_models();
        free(S.ring);
        S.ring = NULL;
        S.ring_cap = 0;
        set_error("failed to create decode thread");
        return -1;
    }
    S.thread_started = 1;
    return 0;
}

/* exit() destroys whisper.cpp's and ggml's static objects before it runs
 * the library destructors, while a decode may still be using them; a
 * handler registered after their construction (after the first model
 * load, which loads ggml's CPU back end) runs before their destruction. */
static void stop_at_exit(void);
static pthread_once_t exit_once = PTHREAD_ONCE_INIT;
static void register_exit_stop(void)
{
    atexit(stop_at_exit);
}

extern "C" TARNOVOX_API int tarnovox_start(const char *model_path, int32_t step_ms,
                                           int32_t length_ms)
{
    if (!model_path || !model_path[0]) {
        set_error("model_path is NULL or empty");
        return -1;
    }
    pthread_mutex_lock(&ctl_mu);
    stop_stream();
    struct stream_config c;
    struct loaded_models m;
    int rc = load_stream(model_path, step_ms, length_ms, &c, &m);
    if (rc == 0) {
        /* after the load, which brought in ggml's CPU back end */
        pthread_once(&exit_once, register_exit_stop);
        pthread_mutex_lock(&S.mu);
        rc = publish_stream(&c, &m);
        pthread_mutex_unlock(&S.mu);
    }
    if (rc != 0)
        remove_log_filter();
    pthread_mutex_unlock(&ctl_mu);
    return rc;
}

static void stop_controlled(void)
{
    pthread_mutex_lock(&ctl_mu);
    stop_stream();
    remove_log_filter();
    pthread_mutex_unlock(&ctl_mu);
}

extern "C" TARNOVOX_API void tarnovox_stop(void)
{
    stop_controlled();
}

/* A host that exits or unloads the library with a stream running: the
 * decode thread must end before the code it runs goes away, and
 * whisper.cpp's log must not point into it afterwards. */
__attribute__((destructor)) static void stop_at_unload(void)
{
    stop_controlled();  /* this copy's own stop, whatever else is loaded */
}

static void stop_at_exit(void)
{
    stop_controlled();
}

/* fork() copies only the calling thread: in the child no decode thread
 * exists to join, and the locks may have been held by threads that are
 * gone. The child starts with no stream (and may start its own). */
static void before_fork(void)
{
    pthread_mutex_lock(&ctl_mu);
    pthread_mutex_lock(&S.mu);
    lock_error_text();
}

static void after_fork_parent(void)
{
    unlock_error_text();
    pthread_mutex_unlock(&S.mu);
    pthread_mutex_unlock(&ctl_mu);
}

static void after_fork_child(void)
{
    reset_error_lock();
    pthread_mutex_init(&S.mu, NULL);
    pthread_mutex_init(&ctl_mu, NULL);
    pthread_cond_init(&S.cv, NULL);
    /* the parent's models and ring stay with the parent: a copy of
     * whisper.cpp's state is not safe to free here */
    S.running = 0;
    S.thread_started = 0;
    S.ctx = NULL;
    S.vctx = NULL;
    S.ring = NULL;
    S.ring_cap = S.ring_len = S.ring_head = 0;
    S.total_samples = S.processed_samples = 0;
    U.active = 0;
}

__attribute__((constructor)) static void watch_forks(void)
{
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
}
