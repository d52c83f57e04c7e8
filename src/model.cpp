/* The model object: load, the reference count and release. */
#include "model.h"

#include "config.h"
#include "error.h"
#include "log_filter.h"
#include "model_file.h"
#include "model_folders.h"
#include "model_names.h"
#include "openmp_fork.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <string.h>
#include <whisper.h>

enum { MAX_THREADS_PER_DECODE = TARNOVOX_MAX_THREADS, MAX_DECODE_SLOTS = 1024 };

/* The registry's calls on a model: its scheduler's lock is held across a
 * fork, and the child's copy stays usable for new streams (whisper.cpp's
 * memory of a model copied so is never freed). */
static void live_lock(struct live_link *l)
{
    pthread_mutex_lock(&LIVE_OWNER(l, struct tarnovox_model, live)->sched.mu);
}

static void live_unlock(struct live_link *l)
{
    pthread_mutex_unlock(&LIVE_OWNER(l, struct tarnovox_model, live)->sched.mu);
}

static void live_after_fork_child(struct live_link *l)
{
    struct tarnovox_model *m = LIVE_OWNER(l, struct tarnovox_model, live);
    sched_after_fork(&m->sched);
    m->forked = 1;
    m->threads_per_decode = decode_threads_allowed(m->threads_per_decode);
}

static const struct live_ops MODEL_OPS = {NULL, live_lock, live_unlock, live_after_fork_child};

struct tarnovox_model *model_load(const char *path, const char *vad_path, int32_t slots,
                                  int32_t threads_per_decode, int32_t quiet_logs,
                                  struct tarnovox_error *err)
{
    struct tarnovox_model *m = (struct tarnovox_model *)calloc(1, sizeof *m);
    if (!m) {
        fill_error(err, TARNOVOX_E_MEMORY, "out of memory allocating the model");
        return NULL;
    }
    if (vad_path && vad_path[0] && !(m->vad_path = strdup(vad_path))) {
        free(m);
        fill_error(err, TARNOVOX_E_MEMORY, "out of memory allocating the model");
        return NULL;
    }
    if (sched_init(&m->sched, slots) != 0) {
        free(m->vad_path);
        free(m);
        fill_error(err, TARNOVOX_E_MEMORY, "out of memory allocating the model");
        return NULL;
    }
    m->refs = 1;
    m->threads_per_decode = decode_threads_allowed(threads_per_decode);
    m->quiet_logs = quiet_logs;
    /* before the load, which is where whisper.cpp talks most */
    if (quiet_logs)
        hold_log_filter();
    char why[256];
    m->ctx = load_recognizer(path, why, sizeof why);
    if (!m->ctx) {
        fill_error(err, TARNOVOX_E_MODEL, "failed to load whisper model: %s: %s", path, why);
        sched_destroy(&m->sched, 0);
        if (quiet_logs)
            drop_log_filter();
        free(m->vad_path);
        free(m);
        return NULL;
    }
    /* The Silero model is tried once here, so that a stream asking for it
     * learns at once whether it can have it; each stream loads its own
     * context, since the gate keeps recurrent state per stream. */
    if (m->vad_path) {
        struct whisper_vad_context *v = load_vad(m->vad_path, why, sizeof why);
        if (v) {
            m->vad_usable = 1;
            whisper_vad_free(v);
        } else {
            snprintf(m->vad_reason, sizeof m->vad_reason, "%s", why);
            struct stat sb;
            m->vad_missing = stat(m->vad_path, &sb) != 0 && errno == ENOENT;
            /* A model tarnovox-models fetches: the reason says how to
             * have it, as every host and binding shows the note. */
            const char *base = strrchr(m->vad_path, '/');
            const char *known = m->vad_missing ? model_name_known(base ? base + 1 : m->vad_path)
                                               : NULL;
            if (known)
                snprintf(m->vad_reason, sizeof m->vad_reason,
                         "not installed: tarnovox-models get %s fetches it", known);
        }
    } else {
        snprintf(m->vad_reason, sizeof m->vad_reason, "no Silero model given");
    }
    /* The first decode state is made now, with the model, so that the
     * first utterance does not wait for it. */
    struct whisper_state *first = NULL;
    if (sched_acquire(m, 1, &first) == SCHED_OK)
        sched_release(m, first);
    live_add(LIVE_MODEL, &m->live, &MODEL_OPS);
    fill_error(err, TARNOVOX_OK, "%s", "");
    return m;
}

void model_retain(struct tarnovox_model *m)
{
    __atomic_add_fetch(&m->refs, 1, __ATOMIC_RELAXED);
}

void model_release(struct tarnovox_model *m)
{
    if (!m || __atomic_sub_fetch(&m->refs, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    live_remove(LIVE_MODEL, &m->live);
    /* A copy made by fork() shares whisper.cpp's memory layout with the
     * parent's threads that are gone; it is left as it is. */
    sched_destroy(&m->sched, !m->forked);
    if (!m->forked)
        whisper_free(m->ctx);
    if (m->quiet_logs)
        drop_log_filter();
    free(m->vad_path);
    free(m);
}

extern "C" TARNOVOX_API struct tarnovox_model_params tarnovox_model_default_params(void)
{
    struct tarnovox_model_params mp;
    memset(&mp, 0, sizeof mp);
    mp.size = sizeof mp;
    return mp;
}

extern "C" TARNOVOX_API void tarnovox_model_params_from_env(struct tarnovox_model_params *mp)
{
    if (!mp)
        return;
    threads_from_env(getenv("TARNOVOX_THREADS"), &mp->threads_per_decode);
    const char *v = getenv("TARNOVOX_VAD_MODEL");
    if (v && v[0])
        mp->vad_model_path = v;
    v = getenv("TARNOVOX_LOG");
    if (v && v[0] == '1')
        mp->keep_logs = 1;
}

extern "C" TARNOVOX_API tarnovox_model *tarnovox_model_load(
    const char *path, const struct tarnovox_model_params *mp, struct tarnovox_error *err)
{
    struct tarnovox_model_params d = tarnovox_model_default_params();
    if (!mp)
        mp = &d;
    if (!path || !path[0]) {
        fill_error(err, TARNOVOX_E_ARGUMENT, "model_path is NULL or empty");
        return NULL;
    }
    if (mp->size != sizeof *mp) {
        fill_error(err, TARNOVOX_E_ARGUMENT,
                   "struct tarnovox_model_params has size %u, the library's has %u: "
                   "take it from tarnovox_model_default_params()",
                   (unsigned)mp->size, (unsigned)sizeof *mp);
        return NULL;
    }
    if (mp->threads_per_decode < 0 || mp->threads_per_decode > MAX_THREADS_PER_DECODE) {
        fill_error(err, TARNOVOX_E_ARGUMENT, "threads_per_decode must be from 0 to %d, got %d",
                   MAX_THREADS_PER_DECODE, mp->threads_per_decode);
        return NULL;
    }
    if (mp->decode_slots < 0 || mp->decode_slots > MAX_DECODE_SLOTS) {
        fill_error(err, TARNOVOX_E_ARGUMENT, "decode_slots must be from 0 to %d, got %d",
                   MAX_DECODE_SLOTS, mp->decode_slots);
        return NULL;
    }
    char file[4096];
    if (model_file_find(path, file, sizeof file, err) != TARNOVOX_OK)
        return NULL;
    path = file;
    long procs = usable_processors();
    if (procs < 1)
        procs = 1;
    /* Two threads a decode keep one decode fast while leaving room for
     * others; the slots then fill the processors the process may use. */
    int32_t threads = mp->threads_per_decode > 0 ? mp->threads_per_decode : (procs >= 2 ? 2 : 1);
    int32_t slots = mp->decode_slots > 0 ? mp->decode_slots
                                         : (int32_t)(procs / threads > 0 ? procs / threads : 1);
    char *vad = NULL;
    if (!mp->vad_model_path) {
        vad = vad_path_default(path, NULL);
        if (!vad) {
            fill_error(err, TARNOVOX_E_MEMORY, "out of memory allocating the model");
            return NULL;
        }
    }
    struct tarnovox_model *m = model_load(path, mp->vad_model_path ? mp->vad_model_path : vad,
                                          slots, threads, !mp->keep_logs, err);
    free(vad);
    return m;
}

extern "C" TARNOVOX_API void tarnovox_model_release(tarnovox_model *m)
{
    model_release(m);
}
