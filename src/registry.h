/* The registry of live models and streams, through which the process's
 * exit, the library's unload and fork() reach every one of them. The
 * registry knows nothing of what it holds: each entry brings the calls
 * that stop it and carry it across a fork. */
#ifndef TARNOVOX_REGISTRY_H
#define TARNOVOX_REGISTRY_H

#include <stddef.h>

struct live_link;

/* What the registry does with an entry; a null call does nothing. */
struct live_ops {
    /* At exit and unload: end the entry's threads (streams). */
    void (*stop)(struct live_link *l);
    /* Around fork(): hold the entry's locks so that the child gets them
     * free, release them in the parent, and make the child's copy usable. */
    void (*lock)(struct live_link *l);
    void (*unlock)(struct live_link *l);
    void (*after_fork_child)(struct live_link *l);
};

/* Embedded in each model and stream. */
struct live_link {
    struct live_link *prev, *next;
    const struct live_ops *ops;
};

/* The object holding a link. */
#define LIVE_OWNER(link, type, member) ((type *)((char *)(link) - offsetof(type, member)))

/* Streams are locked before models around a fork (a stream's lock comes
 * before its model's scheduler lock), and stopped at exit. */
enum live_kind { LIVE_STREAM = 0, LIVE_MODEL = 1 };

void live_add(enum live_kind kind, struct live_link *l, const struct live_ops *ops);
void live_remove(enum live_kind kind, struct live_link *l);

/* Stops every live stream: what exit and unload do. */
void live_stop_all(void);

#endif
