/* The decode scheduler of a model: bounds the decodes running at once, so
 * that N streams with their compute threads never oversubscribe the
 * machine, hands out pooled whisper.cpp states, and gives finals, which a
 * host waits for, every slot they need: when the model is behind, live
 * results thin out first. */
#include "model.h"

#include <stdlib.h>
#include <whisper.h>

int sched_init(struct decode_scheduler *s, int32_t slots)
{
    s->free_states = (struct whisper_state **)calloc((size_t)slots, sizeof *s->free_states);
    if (!s->free_states)
        return -1;
    pthread_mutex_init(&s->mu, NULL);
    pthread_cond_init(&s->cv, NULL);
    s->n_free = 0;
    s->n_busy = 0;
    s->slots = slots;
    s->final_issued = s->final_served = 0;
    s->live_skips = 0;
    return 0;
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
    pthread_mutex_lock(&s->mu);
    s->n_busy--;
    if (s->n_free < s->slots) {
        s->free_states[s->n_free++] = state;
        state = NULL;
    }
    pthread_cond_broadcast(&s->cv);
    pthread_mutex_unlock(&s->mu);
    if (state)
        whisper_free_state(state);
}

void sched_destroy(struct decode_scheduler *s, int free_states)
{
    if (free_states)
        for (int32_t i = 0; i < s->n_free; i++)
            whisper_free_state(s->free_states[i]);
    free(s->free_states);
    s->free_states = NULL;
    s->n_free = 0;
    pthread_mutex_destroy(&s->mu);
    pthread_cond_destroy(&s->cv);
}

void sched_after_fork(struct decode_scheduler *s)
{
    pthread_mutex_init(&s->mu, NULL);
    pthread_cond_init(&s->cv, NULL);
    /* States held by the parent's decodes are lost to the child; the free
     * ones were idle at the fork and stay usable. */
    s->n_busy = 0;
    s->final_issued = s->final_served;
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
