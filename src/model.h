/* The model object: the recogniser's weights, loaded once and shared by
 * every stream on it, the Silero model's path for the streams' gates, and
 * the decode scheduler with its pool of decode states. Reference-counted:
 * the caller's reference and one per stream. */
#ifndef TARNOVOX_MODEL_H
#define TARNOVOX_MODEL_H

#include "registry.h"
#include "tarnovox.h"

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

struct whisper_context;
struct whisper_state;

/* At most `slots` decodes at once on the model. States are made as decodes
 * need them, up to one a slot: a decode carries no context from the one
 * before, so any free state serves any stream. Finals wait their turn in
 * the order they came; live decodes take only a slot that no final wants.
 *
 * A state holds tens of megabytes (key-value caches, compute buffers), so
 * the pool gives back what the load no longer needs: a free state beyond
 * the first `keep` that has idled for idle_us is freed when a decode ends,
 * and when the model's last stream goes the pool is cut to `keep` at once;
 * both then hand glibc's free memory back to the system. The free states
 * are a stack, the most recently used on top, so that the ones at the
 * bottom are those the load has stopped reaching. */
struct decode_scheduler {
    pthread_mutex_t mu;
    pthread_cond_t cv;
    struct whisper_state **free_states;  /* room for slots; [0] idle longest */
    int64_t *idle_since;  /* when each free state came back, CLOCK_MONOTONIC us */
    int32_t n_free;
    int32_t n_busy;      /* states handed out (or being made) */
    int32_t slots;
    int32_t keep;        /* states kept however long they idle */
    int64_t idle_us;     /* a free state beyond keep idle this long is freed */
    int32_t streams;     /* streams that hold the model */
    int32_t keep_all;    /* a forked child's pool: its states are never freed */
    int64_t final_issued, final_served;
    int64_t live_skips;  /* live decodes refused for want of a slot */
};

struct tarnovox_model {
    int32_t refs;                 /* atomic */
    struct whisper_context *ctx;  /* weights only, read-only once loaded */
    char *vad_path;               /* null: no Silero model */
    int32_t vad_usable;           /* the Silero model loaded at model load */
    char vad_reason[512];         /* why not, when not */
    int32_t vad_missing;          /* no file at vad_path */
    int32_t threads_per_decode;
    int32_t quiet_logs;           /* the log filter is held for this model */
    int32_t forked;               /* a copy made by fork(): whisper.cpp's memory is not freed */
    struct decode_scheduler sched;
    struct live_link live;  /* in the registry, for exit, unload and fork */
};

/* Loads a model; null with err filled on failure. vad_path is the Silero
 * model's path as given (null or empty: none). quiet_logs 1 holds the log
 * filter while the model lives. */
struct tarnovox_model *model_load(const char *path, const char *vad_path, int32_t slots,
                                  int32_t threads_per_decode, int32_t quiet_logs,
                                  struct tarnovox_error *err);
void model_retain(struct tarnovox_model *m);
void model_release(struct tarnovox_model *m);

/* Scheduler (scheduler.cpp). A decode state for one decode into *state:
 * SCHED_OK; SCHED_BUSY for a live decode when every slot is taken or a
 * final is waiting (live decodes never wait: a newer one follows);
 * SCHED_NO_MEMORY when no state can be made. Finals wait for a slot, in
 * the order they came. The caller holds no lock. */
enum { SCHED_OK = 0, SCHED_BUSY = 1, SCHED_NO_MEMORY = -1 };
int sched_acquire(struct tarnovox_model *m, int final, struct whisper_state **state);
void sched_release(struct tarnovox_model *m, struct whisper_state *state);
/* 0, or -1 when out of memory. */
int sched_init(struct decode_scheduler *s, int32_t slots);
/* Frees the pool; no decode runs. */
void sched_destroy(struct decode_scheduler *s, int free_pool);
/* In a forked child: the parent's waiters and the decodes that held
 * states are gone. */
void sched_after_fork(struct decode_scheduler *s);
/* A stream takes its share of the model, and gives it back (before its
 * model_release); the last one to go cuts the pool to keep and returns
 * the free memory of its decode threads to the system. */
void sched_stream_opened(struct tarnovox_model *m);
void sched_stream_closed(struct tarnovox_model *m);
/* Hands the free memory glibc keeps in its arenas back to the system
 * (with another C library, nothing). */
void sched_return_memory(void);


#endif
