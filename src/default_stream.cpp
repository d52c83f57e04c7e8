/* The seven calls: one default stream with a model of its own, made
 * through the public model and stream calls from tarnovox_start's
 * arguments and the TARNOVOX_* environment, with failures reported
 * through the process's error text. */
#include "default_stream.h"

#include "start_config.h"
#include "last_error.h"
#include "tarnovox.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <yyjson.h>

static const char NO_STREAM[] = "no stream running \xE2\x80\x94 call tarnovox_start first";

/* ctl_mu serialises whole start and stop calls, so that two host threads
 * never stop the same stream or load models over each other. use_lock
 * guards the default stream's pointer: writes and reads hold it shared for
 * their call, start takes it alone to replace the stream. Lock order:
 * ctl_mu, use_lock, then the stream's own. */
static pthread_mutex_t ctl_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_rwlock_t use_lock = PTHREAD_RWLOCK_INITIALIZER;
static tarnovox_stream *default_stream;
/* The stream's newest decode failure already copied into the error text,
 * so that each is reported once, in its turn among the others; under
 * use_lock. */
static char reported[sizeof(((struct tarnovox_error *)0)->text)];

tarnovox_stream *default_stream_swap(tarnovox_stream *st)
{
    pthread_rwlock_wrlock(&use_lock);
    tarnovox_stream *old = default_stream;
    default_stream = st;
    reported[0] = '\0';
    pthread_rwlock_unlock(&use_lock);
    return old;
}

/* The default stream's decode failures join the error text as they are
 * seen: each new one once. A failure of the calls' own takes the stream's
 * newest as seen first (report 0), so that it is not replaced by one that
 * came before it. */
static void take_stream_error(int report)
{
    pthread_rwlock_wrlock(&use_lock);
    struct tarnovox_error e;
    if (default_stream && tarnovox_stream_last_error(default_stream, &e) != TARNOVOX_OK &&
        strcmp(e.text, reported) != 0) {
        memcpy(reported, e.text, sizeof reported);
        if (report)
            set_error(e.text);
    }
    pthread_rwlock_unlock(&use_lock);
}

static void call_error(const char *text)
{
    take_stream_error(0);
    set_error(text);
}

static const char *env_value(const char *name)
{
    return getenv(name);
}

static const char LOAD_FAILED[] = "failed to load whisper model: ";

/* The object calls' error text holds 255 bytes, this one 1023: a load
 * that failed on a path too long for the former is told again whole, as
 * "failed to load whisper model: PATH: REASON" cut to this text's size.
 * The reason is the library's for the same file named short, through a
 * descriptor that only names it (O_PATH opens no FIFO or device); a path
 * that cannot be named so cannot be opened either, for the same reason. */
static void set_load_error(const char *model_path, const struct tarnovox_model_params *mp,
                           const struct tarnovox_error *err)
{
    char path[4096];
    if (strlen(err->text) < sizeof err->text - 1 ||
        strncmp(err->text, LOAD_FAILED, sizeof LOAD_FAILED - 1) != 0 ||
        tarnovox_model_find(model_path, path, sizeof path, NULL) != TARNOVOX_OK) {
        set_error(err->text);
        return;
    }
    char why[sizeof err->text] = "";
    int fd = open(path, O_PATH | O_CLOEXEC);
    if (fd < 0) {
        snprintf(why, sizeof why, "%s", strerror(errno));
    } else {
        char alias[64];
        int n = snprintf(alias, sizeof alias, "/proc/self/fd/%d", fd);
        struct tarnovox_error again;
        tarnovox_model *m = tarnovox_model_load(alias, mp, &again);
        close(fd);
        size_t head = sizeof LOAD_FAILED - 1 + (size_t)n + 2;  /* and ": " */
        if (m)
            tarnovox_model_release(m);  /* the file changed since: the first text stands */
        else if (strlen(again.text) > head && !strncmp(again.text, LOAD_FAILED, sizeof LOAD_FAILED - 1))
            snprintf(why, sizeof why, "%s", again.text + head);
    }
    if (why[0])
        set_errorf("%s%s: %s", LOAD_FAILED, path, why);
    else
        set_errorf("%s%s", LOAD_FAILED, path);
}

/* Loads the model and creates the stream, without use_lock, so that host
 * writes and reads on other threads are not held up by a load. A missing
 * or unusable VAD model is no error: the energy gate serves, and the
 * error text says why when a file was there. */
static tarnovox_stream *start_stream(const char *model_path, int32_t step_ms,
                                     int32_t length_ms)
{
    struct stream_config c;
    read_config(&c, step_ms, length_ms, env_value, usable_processors());
    /* a step shorter than the settings allow decodes at their shortest */
    for (int32_t i = 0; i < tarnovox_params_count(); i++) {
        const struct tarnovox_setting_info *s = tarnovox_params_info(i);
        if (!strcmp(s->name, "step_ms") && c.params.step_ms < s->min)
            c.params.step_ms = (int32_t)s->min;
    }
    struct tarnovox_error err;
    /* the language first: it needs no model */
    if (tarnovox_params_set(&c.params, "language", c.params.language, &err) != TARNOVOX_OK) {
        set_errorf("unknown language code: %s", c.params.language);
        return NULL;
    }
    struct tarnovox_model_params mp = tarnovox_model_default_params();
    mp.decode_slots = 1;
    mp.threads_per_decode = c.n_threads;
    tarnovox_model_params_from_env(&mp);
    /* the seven calls never insist on Silero: without it, the energy gate */
    if (c.params.gate == TARNOVOX_GATE_SILERO)
        c.params.gate = TARNOVOX_GATE_AUTO;
    if (c.params.gate != TARNOVOX_GATE_AUTO)
        mp.vad_model_path = "";
    tarnovox_model *m = tarnovox_model_load(model_path, &mp, &err);
    if (!m) {
        if (err.code == TARNOVOX_E_MODEL)
            set_load_error(model_path, &mp, &err);
        else
            set_error(err.text);
        return NULL;
    }
    tarnovox_stream *st = tarnovox_stream_create(m, &c.params, &err);
    tarnovox_model_release(m);  /* the stream holds its own reference */
    if (!st) {
        set_error(err.text);
        return NULL;
    }
    /* No Silero file at all is the ordinary energy-gate setup: the stats'
     * "gate_note" says so and the error text stays clear. A file that is
     * there and unusable is worth the error text. */
    struct tarnovox_error note;
    tarnovox_stream_gate(st, &note);
    set_error(note.code == TARNOVOX_E_VAD ? note.text : "no error");
    return st;
}

/* A host that exits with the stream running: the stream is stopped under
 * ctl_mu, so that a start on another thread is not cut in two. */
static void stop_at_exit(void)
{
    tarnovox_stop();
}

/* fork() in a host thread while another starts or writes: the child gets
 * the locks free, and no default stream (the parent's copy stays, stopped,
 * with the rest of the child's streams). */
static void before_fork(void)
{
    pthread_mutex_lock(&ctl_mu);
    pthread_rwlock_wrlock(&use_lock);
    lock_error_text();
}

static void after_fork_parent(void)
{
    unlock_error_text();
    pthread_rwlock_unlock(&use_lock);
    pthread_mutex_unlock(&ctl_mu);
}

static void after_fork_child(void)
{
    reset_error_lock();
    pthread_mutex_init(&ctl_mu, NULL);
    pthread_rwlock_init(&use_lock, NULL);
    default_stream = NULL;
}

/* Registered after the first model load, so that at exit the stop runs
 * before the library's own stop of every stream and before whisper.cpp's
 * static objects go, and so that before a fork these locks are taken
 * before the streams' (fork handlers run in the reverse order of their
 * registration). */
static pthread_once_t handlers_once = PTHREAD_ONCE_INIT;
static void register_handlers(void)
{
    atexit(stop_at_exit);
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
}

extern "C" TARNOVOX_API int tarnovox_start(const char *model_path, int32_t step_ms,
                                           int32_t length_ms)
{
    if (!model_path || !model_path[0]) {
        call_error("model_path is NULL or empty");
        return -1;
    }
    pthread_mutex_lock(&ctl_mu);
    /* The stream before stays readable until this start succeeds. */
    if (default_stream)
        tarnovox_stream_stop(default_stream);
    tarnovox_stream *st = start_stream(model_path, step_ms, length_ms);
    if (st) {
        pthread_once(&handlers_once, register_handlers);
        tarnovox_stream_destroy(default_stream_swap(st));
    }
    pthread_mutex_unlock(&ctl_mu);
    return st ? 0 : -1;
}

extern "C" TARNOVOX_API void tarnovox_stop(void)
{
    pthread_mutex_lock(&ctl_mu);
    if (default_stream)
        tarnovox_stream_stop(default_stream);
    pthread_mutex_unlock(&ctl_mu);
}

extern "C" TARNOVOX_API int32_t tarnovox_write(const float *pcm, int32_t n_samples)
{
    if (!pcm || n_samples <= 0) {
        call_error("pcm is NULL or n_samples <= 0");
        return -1;
    }
    pthread_rwlock_rdlock(&use_lock);
    int32_t rc = default_stream ? tarnovox_stream_write(default_stream, pcm, n_samples)
                                : TARNOVOX_E_STOPPED;
    pthread_rwlock_unlock(&use_lock);
    if (rc < 0) {
        call_error(NO_STREAM);
        return -1;
    }
    return rc;
}

/* {"error": the error text}; null when out of memory. */
static char *error_document(void)
{
    char msg[LAST_ERROR_SIZE];
    copy_error(msg, sizeof msg);
    yyjson_mut_doc *doc = yyjson_mut_doc_new(NULL);
    if (!doc)
        return NULL;
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    char *out = NULL;
    if (root) {
        yyjson_mut_doc_set_root(doc, root);
        yyjson_mut_obj_add_strcpy(doc, root, "error", msg);
        out = yyjson_mut_write(doc, 0, NULL);
    }
    yyjson_mut_doc_free(doc);
    return out;
}

extern "C" TARNOVOX_API char *tarnovox_read(void)
{
    pthread_rwlock_rdlock(&use_lock);
    char *out = default_stream ? tarnovox_stream_read(default_stream) : NULL;
    int none = !default_stream;
    pthread_rwlock_unlock(&use_lock);
    if (none) {
        call_error(NO_STREAM);
        return error_document();
    }
    return out;
}


extern "C" TARNOVOX_API const char *tarnovox_last_error(void)
{
    static thread_local char copy[LAST_ERROR_SIZE];
    take_stream_error(1);
    copy_error(copy, sizeof copy);
    return copy;
}
