/* GNU OpenMP's thread pool does not survive fork(): once a decode has run
 * on several threads, a child's decodes on several threads hang. The
 * first such decode is noted here; in such a child every decode runs on
 * one thread. */
#ifndef TARNOVOX_OPENMP_FORK_H
#define TARNOVOX_OPENMP_FORK_H

#include <stdint.h>

/* Before each decode, with its thread count. */
void note_threaded_decode(int32_t threads);
/* The threads a decode may have in this process. */
int32_t decode_threads_allowed(int32_t threads);
/* In a forked child, before its models are made usable. */
void openmp_fork_child(void);

#endif
