/* The decode scheduler of a model: bounds the decodes running at once, so
 * that N streams with their compute threads never oversubscribe the
 * machine, hands out pooled whisper.cpp states, and gives finals, which a
 * host waits for, every slot they need: when the model is behind, live
 * results thin out first. It also gives back the memory a past load
 * needed: idle states beyond the first, and the free memory glibc keeps
 * for the decode threads that are gone. */
#include "model.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <whisper.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

/* How long a free state beyond the kept one may idle before it is freed:
 * long enough that a pool under a steady load is not made again and again
 * (making one takes tens of milliseconds), short enough that a burst's
 * states do not outlive it by much. */
enum { IDLE_STATE_US = 5 * 1000 * 1000 };

/* States freed per pass outside the lock; more wait for the next pass. */
enum { FREE_BATCH = 16 };

static int64_t monotonic_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

void sched_return_memory(void)
{
#if defined(__GLIBC__)
    /* Each decode thread allocates from an arena of its own, and once a
     * freed buffer has raised glibc's mmap threshold a state's buffers
     * come from those arenas too; glibc keeps what is freed there for
     * reuse. malloc_trim(0) gives back the free pages inside every arena
     * and the top of the main one; the top of a thread arena stays while
     * it is below the trim threshold, which only the host sets. */
    malloc_trim(0);
#endif
}

int sched_init(struct decode_scheduler *s, int32_t slots)
{
    s->free_states = (struct whisper_state **)calloc((size_t)slots, sizeof *s->free_states);
    s->idle_since = (int64_t *)calloc((size_t)slots, sizeof *s->idle_since);
    if (!s->free_states || !s->idle_since) {
        free(s->free_states);
        free(s->idle_since);
        s->free_states = NULL;
        s->idle_since = NULL;
        return -1;
    }
    pthread_mutex_init(&s->mu, NULL);
    pthread_cond_init(&s->cv, NULL);
    s->n_free = 0;
    s->n_busy = 0;
    s->slots = slots;
    s->keep = 1;
    s->idle_us = IDLE_STATE_US;
    s->streams = 0;
    s->keep_all = 0;
    s->final_issued = s->final_served = 0;
    s->live_skips = 0;
    return 0;
}

/* Moves up to FREE_BATCH of the states that came back at `before` or
 * earlier into out, as long as more than keep states remain. The stack's
 * stamps rise from the bottom, so they come from there. Called with mu
 * held; returns how many. */
static int32_t take_idle(struct decode_scheduler *s, int64_t before, struct whisper_state **out)
{
    if (s->keep_all)
        return 0;
    int32_t k = 0;
    while (k < FREE_BATCH && k < s->n_free && s->n_free - k + s->n_busy > s->keep &&
           s->idle_since[k] <= before) {
        out[k] = s->free_states[k];
        k++;
    }
    if (k > 0) {
        s->n_free -= k;
        memmove(s->free_states, s->free_states + k, (size_t)s->n_free * sizeof *s->free_states);
        memmove(s->idle_since, s->idle_since + k, (size_t)s->n_free * sizeof *s->idle_since);
    }
    return k;
}

static void free_states(struct whisper_state **states, int32_t n)
{
    for (int32_t i = 0; i < n; i++)
        whisper_free_state(states[i]);
}

static struct whisper_state *take_state(struct decode_scheduler *s, int *make)
{
    s->n_busy++;
    *make = s->n_free == 0;
    return *make ? NULL : s->free_states[--s->n_free];
}

int sched_acquire(struct tarnovox_model *m, int final, struct whisper_state **state)
{
    struct decode_scheduler *s = &m->sched;
    int make = 0;
    pthread_mutex_lock(&s->mu);
    if (final) {
        int64_t ticket = s->final_issued++;
        while (ticket != s->final_served || s->n_busy >= s->slots)
            pthread_cond_wait(&s->cv, &s->mu);
        s->final_served++;
        *state = take_state(s, &make);
        /* the next final in line may find a free slot too */
        pthread_cond_broadcast(&s->cv);
    } else if (s->n_busy >= s->slots || s->final_issued != s->final_served) {
        s->live_skips++;
        pthread_mutex_unlock(&s->mu);
        return SCHED_BUSY;
    } else {
        *state = take_state(s, &make);
    }
    pthread_mutex_unlock(&s->mu);
    if (!make)
        return SCHED_OK;
    /* A new state, made outside the lock: tens of milliseconds. */
    try {
        *state = whisper_init_state(m->ctx);
    } catch (...) {
        *state = NULL;
    }
    if (*state)
        return SCHED_OK;
    pthread_mutex_lock(&s->mu);
    s->n_busy--;
    pthread_cond_broadcast(&s->cv);
    pthread_mutex_unlock(&s->mu);
    return SCHED_NO_MEMORY;
}

void sched_release(struct tarnovox_model *m, struct whisper_state *state)
{
    struct decode_scheduler *s = &m->sched;
    struct whisper_state *idle[FREE_BATCH];
    int64_t now = monotonic_us();
    pthread_mutex_lock(&s->mu);
    s->n_busy--;
    if (s->n_free < s->slots) {
        s->idle_since[s->n_free] = now;
        s->free_states[s->n_free++] = state;
        state = NULL;
    }
    int32_t n_idle = take_idle(s, now - s->idle_us, idle);
    pthread_cond_broadcast(&s->cv);
    pthread_mutex_unlock(&s->mu);
    if (state)
        whisper_free_state(state);
    /* on the decode thread, after its decode: no host call waits for it */
    free_states(idle, n_idle);
    if (n_idle > 0)
        sched_return_memory();
}

void sched_stream_opened(struct tarnovox_model *m)
{
    pthread_mutex_lock(&m->sched.mu);
    m->sched.streams++;
    pthread_mutex_unlock(&m->sched.mu);
}

void sched_stream_closed(struct tarnovox_model *m)
{
    struct decode_scheduler *s = &m->sched;
    pthread_mutex_lock(&s->mu);
    int last = --s->streams == 0;
    pthread_mutex_unlock(&s->mu);
    /* The stream's own reference the last one: its model_release frees
     * the whole pool next, and gives the memory back then. */
    if (!last || __atomic_load_n(&m->refs, __ATOMIC_ACQUIRE) <= 1)
        return;
    struct whisper_state *idle[FREE_BATCH];
    int32_t n;
    do {
        pthread_mutex_lock(&s->mu);
        /* a stream opened meanwhile wants the pool as it is */
        n = s->streams == 0 ? take_idle(s, INT64_MAX, idle) : 0;
        pthread_mutex_unlock(&s->mu);
        free_states(idle, n);
    } while (n == FREE_BATCH);
    /* even with no state freed: the decode threads of the streams that
     * are gone left their arenas' free memory behind */
    sched_return_memory();
}

void sched_destroy(struct decode_scheduler *s, int free_pool)
{
    if (free_pool)
        free_states(s->free_states, s->n_free);
    free(s->free_states);
    free(s->idle_since);
    s->free_states = NULL;
    s->idle_since = NULL;
    s->n_free = 0;
    pthread_mutex_destroy(&s->mu);
    pthread_cond_destroy(&s->cv);
    if (free_pool)
        sched_return_memory();
}

void sched_after_fork(struct decode_scheduler *s)
{
    pthread_mutex_init(&s->mu, NULL);
    pthread_cond_init(&s->cv, NULL);
    /* States held by the parent's decodes are lost to the child; the free
     * ones were idle at the fork and stay usable. */
    s->n_busy = 0;
    s->final_issued = s->final_served;
    /* whisper.cpp's memory copied so is never freed (model.cpp) */
    s->keep_all = 1;
}

extern "C" TARNOVOX_API int tarnovox_model_get_stats(tarnovox_model *m, struct tarnovox_model_stats *out)
{
    if (!m || !out || out->size != sizeof *out)
        return TARNOVOX_E_ARGUMENT;
    struct decode_scheduler *s = &m->sched;
    pthread_mutex_lock(&s->mu);
    out->decode_slots = s->slots;
    out->decodes_running = s->n_busy;
    out->finals_waiting = (int32_t)(s->final_issued - s->final_served);
    out->states = s->n_free + s->n_busy;
    out->live_skips = s->live_skips;
    pthread_mutex_unlock(&s->mu);
    return TARNOVOX_OK;
}
