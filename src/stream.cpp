/* The stream object: create with its gate and ring, the public calls on a
 * stream, stop with the end of the decode thread and the flush of the open
 * utterance, destroy; and the registry of live models and streams, through
 * which exit, unload and fork reach every one of them. */
#include "stream.h"

#include "api.h"
#include "model.h"
#include "model_file.h"
#include "params.h"
#include "text.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <whisper.h>

int64_t now_us(void)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

/* Live models and streams. Recursive: the exit handler stops streams while
 * it walks the list, and a stop may release the last reference of a model,
 * which leaves the list. */
static pthread_mutex_t registry_mu = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
static struct tarnovox_stream *live_streams;
static struct tarnovox_model *live_models;

void registry_lock(void)
{
    pthread_mutex_lock(&registry_mu);
}

void registry_unlock(void)
{
    pthread_mutex_unlock(&registry_mu);
}

void stream_register(struct tarnovox_stream *st)
{
    registry_lock();
    st->prev_live = NULL;
    st->next_live = live_streams;
    if (live_streams)
        live_streams->prev_live = st;
    live_streams = st;
    registry_unlock();
}

void stream_unregister(struct tarnovox_stream *st)
{
    registry_lock();
    if (st->prev_live)
        st->prev_live->next_live = st->next_live;
    else if (live_streams == st)
        live_streams = st->next_live;
    if (st->next_live)
        st->next_live->prev_live = st->prev_live;
    st->next_live = st->prev_live = NULL;
    registry_unlock();
}

/* exit() destroys whisper.cpp's and ggml's static objects before it runs
 * the library destructors, while a decode may still be using them; a
 * handler registered after their construction (after the first model
 * load, which loads ggml's CPU back end) runs before their destruction. */
static void stop_everything(void);
static pthread_once_t exit_once = PTHREAD_ONCE_INIT;
static void register_exit_stop(void)
{
    atexit(stop_everything);
}

void model_register(struct tarnovox_model *m)
{
    pthread_once(&exit_once, register_exit_stop);
    registry_lock();
    m->prev_live = NULL;
    m->next_live = live_models;
    if (live_models)
        live_models->prev_live = m;
    live_models = m;
    registry_unlock();
}

void model_unregister(struct tarnovox_model *m)
{
    registry_lock();
    if (m->prev_live)
        m->prev_live->next_live = m->next_live;
    else if (live_models == m)
        live_models = m->next_live;
    if (m->next_live)
        m->next_live->prev_live = m->prev_live;
    m->next_live = m->prev_live = NULL;
    registry_unlock();
}

static int32_t threaded_decode_ran;  /* atomic */
static int32_t single_thread_child;

void note_threaded_decode(int32_t threads)
{
    if (threads > 1 && !__atomic_load_n(&threaded_decode_ran, __ATOMIC_RELAXED))
        __atomic_store_n(&threaded_decode_ran, 1, __ATOMIC_RELAXED);
}

int32_t decode_threads_allowed(int32_t threads)
{
    return single_thread_child ? 1 : threads;
}

void stream_error(struct tarnovox_stream *st, int32_t code, const char *fmt, ...)
{
    char buf[sizeof st->error_text];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (st->process_errors) {
        set_error(buf);
        return;
    }
    pthread_mutex_lock(&st->mu);
    st->error_code = code;
    memcpy(st->error_text, buf, sizeof buf);
    pthread_mutex_unlock(&st->mu);
}

/* The gate note goes into the document, which takes only valid UTF-8 (a
 * path need not be); cut at a whole character. */
static void note_gate(struct tarnovox_stream *st, const char *path, const char *why)
{
    char text[sizeof st->gate_note];
    snprintf(text, sizeof text, "VAD model %.300s not used (%.150s); the energy gate serves",
             path, why);
    char *fixed = utf8_repaired_copy(text);
    if (!fixed)
        return;
    size_t n = strlen(fixed);
    if (n > sizeof st->gate_note - 1) {
        n = sizeof st->gate_note - 1;
        while (n > 0 && ((unsigned char)fixed[n] & 0xC0) == 0x80)
            n--;
    }
    memcpy(st->gate_note, fixed, n);
    st->gate_note[n] = '\0';
    free(fixed);
}

/* The stream's gate: its own Silero context when the gate is silero and
 * the model's Silero file loads; otherwise the energy gate with the reason
 * in reason (fallback) or a failure. 0, or -1 with err filled. */
static int choose_gate(struct tarnovox_stream *st, const struct stream_options *o,
                       struct tarnovox_error *err)
{
    if (st->cfg.gate != GATE_SILERO)
        return 0;
    struct tarnovox_model *m = st->model;
    char why[512];
    snprintf(why, sizeof why, "%s", m->vad_reason);
    if (m->vad_usable)
        st->vctx = load_vad(m->vad_path, why, sizeof why);
    if (st->vctx)
        return 0;
    const char *path = m->vad_path ? m->vad_path : "(none)";
    if (o->gate_fallback) {
        st->cfg.gate = GATE_ENERGY;
        if (m->vad_path) {
            note_gate(st, path, why);
            if (o->fallback_reason)
                snprintf(o->fallback_reason, o->reason_cap,
                         "VAD model %s not used (%s); the energy gate serves", path, why);
            if (o->vad_missing)
                *o->vad_missing = m->vad_missing;
        }
        return 0;
    }
    /* What to do first: the paths and reasons can be long. */
    fill_error(err, TARNOVOX_E_VAD,
               "the Silero gate has no usable model: fetch it with 'tarnovox-models get "
               "silero-v6.2.0' or set gate energy; VAD model %s not usable (%s)",
               path, why);
    return -1;
}

/* Starts the stream's decode thread; 0, or -1 when it cannot be made. */
static int start_thread(struct tarnovox_stream *st)
{
    st->quit = 0;
    st->running = 1;
    if (pthread_create(&st->thread, NULL, decode_thread, st) != 0) {
        st->running = 0;
        return -1;
    }
    st->thread_started = 1;
    return 0;
}

void stream_free(struct tarnovox_stream *st)
{
    pend_free(st);
    free(st->ring);
    pthread_mutex_destroy(&st->mu);
    pthread_mutex_destroy(&st->ctl_mu);
    pthread_cond_destroy(&st->cv);
    free(st);
}

struct tarnovox_stream *stream_create(struct tarnovox_model *m, const struct stream_settings *c,
                                      const struct stream_options *o,
                                      struct tarnovox_error *err)
{
    if (o->fallback_reason && o->reason_cap)
        o->fallback_reason[0] = '\0';
    if (o->vad_missing)
        *o->vad_missing = 0;
    /* An English-only model asked for another language would write
     * English-sounding words for it, with no sign of the mistake. */
    if (!whisper_is_multilingual(m->ctx) && !language_is_auto(c->language) &&
        whisper_lang_id(c->language) != whisper_lang_id("en")) {
        fill_error(err, TARNOVOX_E_LANGUAGE,
                   "the model hears English only: language %.31s needs a multilingual model "
                   "(one without .en in its name)",
                   c->language);
        return NULL;
    }
    struct tarnovox_stream *st = (struct tarnovox_stream *)calloc(1, sizeof *st);
    if (!st) {
        fill_error(err, TARNOVOX_E_MEMORY, "out of memory allocating the stream");
        return NULL;
    }
    pthread_mutex_init(&st->mu, NULL);
    pthread_mutex_init(&st->ctl_mu, NULL);
    pthread_cond_init(&st->cv, NULL);
    st->cfg = *c;
    st->process_errors = o->process_errors;
    model_retain(m);
    st->model = m;
    if (choose_gate(st, o, err) != 0) {
        model_release(m);
        stream_free(st);
        return NULL;
    }
    st->ring_cap = o->ring_cap;
    st->ring = (float *)calloc((size_t)o->ring_cap, sizeof(float));
    if (!st->ring) {
        fill_error(err, TARNOVOX_E_MEMORY, "out of memory allocating audio ring");
        if (st->vctx)
            whisper_vad_free(st->vctx);
        model_release(m);
        stream_free(st);
        return NULL;
    }
    st->next_id = 1;
    close_utterance(st);
    st->t_start_us = now_us();
    sched_stream_opened(m);
    stream_register(st);
    if (start_thread(st) != 0) {
        fill_error(err, TARNOVOX_E_THREAD, "failed to create decode thread");
        stream_unregister(st);
        if (st->vctx)
            whisper_vad_free(st->vctx);
        sched_stream_closed(m);
        model_release(m);
        stream_free(st);
        return NULL;
    }
    fill_error(err, TARNOVOX_OK, "%s", "");
    return st;
}

/* Ends the decode thread, drains and flushes, and gives back the model,
 * the gate and the ring; the results and counters stay. */
static void stop_stream(struct tarnovox_stream *st)
{
    pthread_mutex_lock(&st->ctl_mu);
    pthread_mutex_lock(&st->mu);
    if (!st->running && !st->thread_started) {
        /* stopped already, or a copy in a forked child that still holds
         * its share of the model */
        struct tarnovox_model *held = st->model;
        st->model = NULL;
        pthread_mutex_unlock(&st->mu);
        pthread_mutex_unlock(&st->ctl_mu);
        if (held)
            sched_stream_closed(held);
        model_release(held);
        return;
    }
    /* The stop decodes what was written before it began; writes that come
     * during it are taken and dropped, or a writer faster than the decodes
     * would keep it from ever returning. */
    st->stopping = 1;
    st->quit = 1;
    pthread_cond_broadcast(&st->cv);
    if (st->thread_started) {
        pthread_mutex_unlock(&st->mu);
        pthread_join(st->thread, NULL);
        drain_waiting_audio(st);
        pthread_mutex_lock(&st->mu);
        st->thread_started = 0;
    }
    pthread_mutex_unlock(&st->mu);
    flush_utterance(st);
    pthread_mutex_lock(&st->mu);
    close_utterance(st);
    struct whisper_vad_context *vctx = st->vctx;
    struct tarnovox_model *m = st->model;
    float *ring = st->ring;
    st->vctx = NULL;
    st->model = NULL;
    st->ring = NULL;
    st->ring_cap = 0;
    st->ring_len = 0;
    st->ring_head = 0;
    st->cfg.gate = GATE_OFF;
    st->total_samples = 0;
    st->processed_samples = 0;
    st->running = 0;
    st->stopping = 0;
    pthread_mutex_unlock(&st->mu);
    if (vctx)
        whisper_vad_free(vctx);
    free(ring);
    pthread_mutex_unlock(&st->ctl_mu);
    /* outside every lock of the stream: the last reference takes the
     * registry's lock, and the last stream of a model gives its memory
     * back */
    if (m)
        sched_stream_closed(m);
    model_release(m);
}

void stream_stop(struct tarnovox_stream *st)
{
    stop_stream(st);
}
void stream_destroy(struct tarnovox_stream *st)
{
    stream_unregister(st);
    stop_stream(st);
    stream_free(st);
}

int32_t stream_write(struct tarnovox_stream *st, const float *pcm, int32_t n_samples)
{
    pthread_mutex_lock(&st->mu);
    if (!st->running || !st->ring) {
        pthread_mutex_unlock(&st->mu);
        return TARNOVOX_E_STOPPED;
    }
    if (st->stopping) {
        pthread_mutex_unlock(&st->mu);
        return n_samples;
    }
    ring_append(st, pcm, n_samples);
    pthread_cond_broadcast(&st->cv);
    pthread_mutex_unlock(&st->mu);
    return n_samples;
}

extern "C" TARNOVOX_API tarnovox_stream *tarnovox_stream_create(tarnovox_model *m,
                                                                const struct tarnovox_params *p,
                                                                struct tarnovox_error *err)
{
    if (!m) {
        fill_error(err, TARNOVOX_E_ARGUMENT, "model is NULL");
        return NULL;
    }
    struct tarnovox_params d = tarnovox_default_params();
    if (!p)
        p = &d;
    struct tarnovox_params full;
    int rc = params_complete(p, &full, err);
    if (rc != TARNOVOX_OK)
        return NULL;
    struct stream_settings c;
    settings_from_params(&full, &c);
    struct stream_options o;
    memset(&o, 0, sizeof o);
    o.ring_cap = ring_capacity(c.max_utterance_ms, c.max_utterance_ms, c.step_ms);
    return stream_create(m, &c, &o, err);
}

extern "C" TARNOVOX_API int32_t tarnovox_stream_write(tarnovox_stream *s, const float *pcm,
                                                      int32_t n_samples)
{
    if (!s || !pcm || n_samples <= 0)
        return TARNOVOX_E_ARGUMENT;
    return stream_write(s, pcm, n_samples);
}

extern "C" TARNOVOX_API char *tarnovox_stream_read(tarnovox_stream *s)
{
    return s ? stream_document(s) : NULL;
}

extern "C" TARNOVOX_API int tarnovox_stream_last_error(tarnovox_stream *s,
                                                      struct tarnovox_error *err)
{
    if (!s) {
        fill_error(err, TARNOVOX_E_ARGUMENT, "stream is NULL");
        return TARNOVOX_E_ARGUMENT;
    }
    pthread_mutex_lock(&s->mu);
    int32_t code = s->error_code;
    if (err) {
        err->code = code;
        memcpy(err->text, s->error_text, sizeof err->text);
        err->text[sizeof err->text - 1] = '\0';
    }
    pthread_mutex_unlock(&s->mu);
    return code;
}

extern "C" TARNOVOX_API void tarnovox_stream_stop(tarnovox_stream *s)
{
    if (s)
        stop_stream(s);
}

extern "C" TARNOVOX_API void tarnovox_stream_destroy(tarnovox_stream *s)
{
    if (s)
        stream_destroy(s);
}

/* A host that exits or unloads the library with streams running: each
 * decode thread must end before the code it runs goes away. */
static void stop_everything(void)
{
    api_stop();
    registry_lock();
    for (struct tarnovox_stream *st = live_streams; st; st = st->next_live)
        stop_stream(st);
    registry_unlock();
}

__attribute__((destructor)) static void stop_at_unload(void)
{
    stop_everything();  /* this copy's own streams, whatever else is loaded */
}

/* fork() copies only the calling thread: in the child no decode thread
 * exists to join, and the locks may have been held by threads that are
 * gone. The child's copies of the streams are stopped, with their results
 * still readable; the models stay usable for new streams (whisper.cpp's
 * memory of a model copied so is never freed). */
static void before_fork(void)
{
    api_lock();
    registry_lock();
    for (struct tarnovox_stream *st = live_streams; st; st = st->next_live)
        pthread_mutex_lock(&st->mu);
    for (struct tarnovox_model *m = live_models; m; m = m->next_live)
        pthread_mutex_lock(&m->sched.mu);
    lock_error_text();
}

static void after_fork_parent(void)
{
    unlock_error_text();
    for (struct tarnovox_model *m = live_models; m; m = m->next_live)
        pthread_mutex_unlock(&m->sched.mu);
    for (struct tarnovox_stream *st = live_streams; st; st = st->next_live)
        pthread_mutex_unlock(&st->mu);
    registry_unlock();
    api_unlock();
}

static void after_fork_child(void)
{
    reset_error_lock();
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&registry_mu, &attr);
    pthread_mutexattr_destroy(&attr);
    if (__atomic_load_n(&threaded_decode_ran, __ATOMIC_RELAXED))
        single_thread_child = 1;
    for (struct tarnovox_model *m = live_models; m; m = m->next_live) {
        sched_after_fork(&m->sched);
        m->forked = 1;
        m->threads_per_decode = decode_threads_allowed(m->threads_per_decode);
    }
    for (struct tarnovox_stream *st = live_streams; st; st = st->next_live) {
        pthread_mutex_init(&st->mu, NULL);
        pthread_mutex_init(&st->ctl_mu, NULL);
        pthread_cond_init(&st->cv, NULL);
        /* the parent's gate context stays with the parent: a copy of
         * whisper.cpp's state is not safe to free here */
        st->running = 0;
        st->thread_started = 0;
        st->vctx = NULL;
        st->ring = NULL;
        st->ring_cap = st->ring_len = st->ring_head = 0;
        st->total_samples = st->processed_samples = 0;
        st->u.active = 0;
        st->cfg.gate = GATE_OFF;
    }
    /* the stopped copies keep their share of the models until they are
     * stopped or destroyed, as in the parent */
    api_after_fork_child();
}

__attribute__((constructor)) static void watch_forks(void)
{
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
}
