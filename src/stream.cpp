/* The stream object: creation with its gate and ring, the public calls on
 * a stream, and stop with the end of the decode thread and the flush of
 * the open utterance. */
#include "stream.h"

#include "clock.h"
#include "config.h"
#include "document.h"
#include "gate.h"
#include "model.h"
#include "model_file.h"
#include "model_folders.h"
#include "params.h"
#include "registry.h"
#include "ring.h"
#include "text.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <whisper.h>

static void stop_stream(struct tarnovox_stream *st);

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

/* The stream's gate: its own Silero context under gate silero or auto
 * when the model's Silero file loads; under auto the energy gate
 * otherwise, with the reason noted; under silero a failure. 0, or -1 with
 * err filled. */
static int choose_gate(struct tarnovox_stream *st, struct tarnovox_error *err)
{
    int32_t asked = st->cfg.gate;
    if (asked != TARNOVOX_GATE_SILERO && asked != TARNOVOX_GATE_AUTO)
        return 0;
    struct tarnovox_model *m = st->model;
    char why[512];
    snprintf(why, sizeof why, "%s", m->vad_reason);
    if (m->vad_usable)
        st->vctx = load_vad(m->vad_path, why, sizeof why);
    if (st->vctx) {
        st->cfg.gate = TARNOVOX_GATE_SILERO;
        return 0;
    }
    const char *path = m->vad_path ? m->vad_path : "(none)";
    if (asked == TARNOVOX_GATE_AUTO) {
        st->cfg.gate = TARNOVOX_GATE_ENERGY;
        note_gate(st, path, why);
        st->gate_found_unusable = m->vad_path && !m->vad_missing;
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

/* The registry's calls on a stream. */
static void live_stop(struct live_link *l)
{
    stop_stream(LIVE_OWNER(l, struct tarnovox_stream, live));
}

static void live_lock(struct live_link *l)
{
    pthread_mutex_lock(&LIVE_OWNER(l, struct tarnovox_stream, live)->mu);
}

static void live_unlock(struct live_link *l)
{
    pthread_mutex_unlock(&LIVE_OWNER(l, struct tarnovox_stream, live)->mu);
}

/* The child's copy is stopped, with its results still readable; it keeps
 * its share of the model until it is stopped or destroyed, as in the
 * parent. The parent's gate context stays with the parent: a copy of
 * whisper.cpp's state is not safe to free here. */
static void live_after_fork_child(struct live_link *l)
{
    struct tarnovox_stream *st = LIVE_OWNER(l, struct tarnovox_stream, live);
    pthread_mutex_init(&st->mu, NULL);
    pthread_mutex_init(&st->ctl_mu, NULL);
    pthread_cond_init(&st->cv, NULL);
    st->running = 0;
    st->thread_started = 0;
    st->vctx = NULL;
    st->ring = NULL;
    st->ring_cap = st->ring_len = st->ring_head = 0;
    st->total_samples = st->processed_samples = 0;
    st->u.active = 0;
    st->cfg.gate = TARNOVOX_GATE_OFF;
}

static const struct live_ops STREAM_OPS = {live_stop, live_lock, live_unlock,
                                           live_after_fork_child};

/* An English-only model asked for another language would write
 * English-sounding words for it, with no sign of the mistake. 0, or -1
 * with err filled; which names the model in the text. */
static int check_language(struct tarnovox_model *m, const struct tarnovox_params *p,
                          const char *which, struct tarnovox_error *err)
{
    if (whisper_is_multilingual(m->ctx) || language_is_auto(p->language) ||
        whisper_lang_id(p->language) == whisper_lang_id("en"))
        return 0;
    fill_error(err, TARNOVOX_E_LANGUAGE,
               "%s hears English only: language %.31s needs a multilingual model "
               "(one without .en in its name)",
               which, p->language);
    return -1;
}

/* The model of the live decodes, looked up and loaded as the host's
 * model is, with m's decode slots and threads and no Silero model of its
 * own (the stream's gate is m's); null with err filled, the setting
 * named. */
static struct tarnovox_model *load_live_model(struct tarnovox_model *m,
                                              const struct tarnovox_params *p,
                                              struct tarnovox_error *err)
{
    char file[4096];
    struct tarnovox_error why;
    struct tarnovox_model *live = NULL;
    if (model_file_find(p->live_model, file, sizeof file, &why) == TARNOVOX_OK)
        live = model_load(file, NULL, m->sched.slots, m->threads_per_decode, m->quiet_logs,
                          &why);
    if (!live) {
        fill_error(err, why.code, "live_model %.300s: %s", p->live_model, why.text);
        return NULL;
    }
    if (check_language(live, p, "the live model (live_model)", err) != 0) {
        model_release(live);
        return NULL;
    }
    return live;
}

/* Gives back the stream's share of its models; the caller holds no lock
 * of the stream. */
static void release_models(struct tarnovox_model *m, struct tarnovox_model *live)
{
    if (live) {
        sched_stream_closed(live);
        model_release(live);
    }
    if (m)
        sched_stream_closed(m);
    model_release(m);
}

/* Creates a stream on m (which it retains) with checked settings p and
 * starts its decode thread; null with err filled on failure. */
static struct tarnovox_stream *stream_create(struct tarnovox_model *m,
                                             const struct tarnovox_params *p,
                                             struct tarnovox_error *err)
{
    if (check_language(m, p, "the model", err) != 0)
        return NULL;
    struct tarnovox_model *live = NULL;
    if (p->live_model[0] && !(live = load_live_model(m, p, err)))
        return NULL;
    struct tarnovox_stream *st = (struct tarnovox_stream *)calloc(1, sizeof *st);
    if (!st) {
        fill_error(err, TARNOVOX_E_MEMORY, "out of memory allocating the stream");
        model_release(live);
        return NULL;
    }
    pthread_mutex_init(&st->mu, NULL);
    pthread_mutex_init(&st->ctl_mu, NULL);
    pthread_cond_init(&st->cv, NULL);
    st->cfg = *p;
    model_retain(m);
    st->model = m;
    st->live_model = live;
    if (choose_gate(st, err) != 0) {
        model_release(live);
        model_release(m);
        stream_free(st);
        return NULL;
    }
    st->gate_in_use = st->cfg.gate;
    st->ring_cap = ring_capacity(p->max_utterance_ms, p->max_utterance_ms, p->step_ms);
    st->ring = (float *)calloc((size_t)st->ring_cap, sizeof(float));
    if (!st->ring) {
        fill_error(err, TARNOVOX_E_MEMORY, "out of memory allocating audio ring");
        if (st->vctx)
            whisper_vad_free(st->vctx);
        model_release(live);
        model_release(m);
        stream_free(st);
        return NULL;
    }
    st->next_id = 1;
    close_utterance(st);
    st->t_start_us = now_us();
    sched_stream_opened(m);
    if (live)
        sched_stream_opened(live);
    live_add(LIVE_STREAM, &st->live, &STREAM_OPS);
    if (start_thread(st) != 0) {
        fill_error(err, TARNOVOX_E_THREAD, "failed to create decode thread");
        live_remove(LIVE_STREAM, &st->live);
        if (st->vctx)
            whisper_vad_free(st->vctx);
        release_models(m, live);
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
        struct tarnovox_model *held = st->model, *held_live = st->live_model;
        st->model = NULL;
        st->live_model = NULL;
        pthread_mutex_unlock(&st->mu);
        pthread_mutex_unlock(&st->ctl_mu);
        release_models(held, held_live);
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
    struct tarnovox_model *m = st->model, *live = st->live_model;
    float *ring = st->ring;
    st->vctx = NULL;
    st->model = NULL;
    st->live_model = NULL;
    st->ring = NULL;
    st->ring_cap = 0;
    st->ring_len = 0;
    st->ring_head = 0;
    st->cfg.gate = TARNOVOX_GATE_OFF;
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
    release_models(m, live);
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
    if (params_complete(p, &full, err) != TARNOVOX_OK)
        return NULL;
    return stream_create(m, &full, err);
}

extern "C" TARNOVOX_API int32_t tarnovox_stream_write(tarnovox_stream *s, const float *pcm,
                                                      int32_t n_samples)
{
    if (!s || !pcm || n_samples <= 0)
        return TARNOVOX_E_ARGUMENT;
    /* counted outside the lock: the decode side need not wait for it */
    int64_t clipped = count_clipped(pcm, n_samples);
    pthread_mutex_lock(&s->mu);
    if (!s->running || !s->ring) {
        pthread_mutex_unlock(&s->mu);
        return TARNOVOX_E_STOPPED;
    }
    if (!s->stopping) {
        s->clipped_samples += clipped;
        ring_append(s, pcm, n_samples);
        pthread_cond_broadcast(&s->cv);
    }
    pthread_mutex_unlock(&s->mu);
    return n_samples;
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

extern "C" TARNOVOX_API int32_t tarnovox_stream_gate(tarnovox_stream *s,
                                                     struct tarnovox_error *note)
{
    if (!s) {
        fill_error(note, TARNOVOX_E_ARGUMENT, "stream is NULL");
        return TARNOVOX_E_ARGUMENT;
    }
    pthread_mutex_lock(&s->mu);
    int32_t gate = s->gate_in_use;
    if (note)
        fill_error(note, s->gate_found_unusable ? TARNOVOX_E_VAD : TARNOVOX_OK, "%s",
                   s->gate_note);
    pthread_mutex_unlock(&s->mu);
    return gate;
}

extern "C" TARNOVOX_API void tarnovox_stream_stop(tarnovox_stream *s)
{
    if (s)
        stop_stream(s);
}

extern "C" TARNOVOX_API void tarnovox_stream_destroy(tarnovox_stream *s)
{
    if (!s)
        return;
    live_remove(LIVE_STREAM, &s->live);
    stop_stream(s);
    stream_free(s);
}
