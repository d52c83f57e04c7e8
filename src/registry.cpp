/* The registry of live models and streams, with the exit, unload and fork
 * handling that walks it. */
#include "registry.h"

#include "openmp_fork.h"

#include <pthread.h>
#include <stdlib.h>

/* Recursive: exit stops streams while it walks the list, and a stop may
 * release the last reference of a model, which leaves its list. */
static pthread_mutex_t registry_mu = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
static struct live_link *lists[2];

/* exit() destroys whisper.cpp's and ggml's static objects before it runs
 * the library destructors, while a decode may still be using them; a
 * handler registered after their construction (after the first model
 * load, which loads ggml's CPU back end) runs before their destruction. */
static pthread_once_t exit_once = PTHREAD_ONCE_INIT;
static void register_exit_stop(void)
{
    atexit(live_stop_all);
}

void live_add(enum live_kind kind, struct live_link *l, const struct live_ops *ops)
{
    if (kind == LIVE_MODEL)
        pthread_once(&exit_once, register_exit_stop);
    pthread_mutex_lock(&registry_mu);
    l->ops = ops;
    l->prev = NULL;
    l->next = lists[kind];
    if (lists[kind])
        lists[kind]->prev = l;
    lists[kind] = l;
    pthread_mutex_unlock(&registry_mu);
}

void live_remove(enum live_kind kind, struct live_link *l)
{
    pthread_mutex_lock(&registry_mu);
    if (l->prev)
        l->prev->next = l->next;
    else if (lists[kind] == l)
        lists[kind] = l->next;
    if (l->next)
        l->next->prev = l->prev;
    l->next = l->prev = NULL;
    pthread_mutex_unlock(&registry_mu);
}

/* A host that exits or unloads the library with streams running: each
 * decode thread must end before the code it runs goes away. */
void live_stop_all(void)
{
    pthread_mutex_lock(&registry_mu);
    for (struct live_link *l = lists[LIVE_STREAM]; l; l = l->next)
        if (l->ops->stop)
            l->ops->stop(l);
    pthread_mutex_unlock(&registry_mu);
}

__attribute__((destructor)) static void stop_at_unload(void)
{
    live_stop_all();  /* this copy's own streams, whatever else is loaded */
}

/* fork() copies only the calling thread: in the child no decode thread
 * exists to join, and the locks may have been held by threads that are
 * gone. Every lock is taken before the fork, so that the child's copies
 * are free, and the child makes its entries usable again. */
static void before_fork(void)
{
    pthread_mutex_lock(&registry_mu);
    for (int k = LIVE_STREAM; k <= LIVE_MODEL; k++)
        for (struct live_link *l = lists[k]; l; l = l->next)
            if (l->ops->lock)
                l->ops->lock(l);
}

static void after_fork_parent(void)
{
    for (int k = LIVE_MODEL; k >= LIVE_STREAM; k--)
        for (struct live_link *l = lists[k]; l; l = l->next)
            if (l->ops->unlock)
                l->ops->unlock(l);
    pthread_mutex_unlock(&registry_mu);
}

static void after_fork_child(void)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&registry_mu, &attr);
    pthread_mutexattr_destroy(&attr);
    openmp_fork_child();
    for (int k = LIVE_MODEL; k >= LIVE_STREAM; k--)
        for (struct live_link *l = lists[k]; l; l = l->next)
            if (l->ops->after_fork_child)
                l->ops->after_fork_child(l);
}

__attribute__((constructor)) static void watch_forks(void)
{
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
}
