/* The seven calls' default stream (api.cpp), as the rest of the library
 * reaches it: its stop at exit and unload, and its locks around fork(). */
#ifndef TARNOVOX_API_LAYER_H
#define TARNOVOX_API_LAYER_H

struct tarnovox_stream;

void api_stop(void);
void api_lock(void);
void api_unlock(void);
/* In a forked child: no default stream; the locks made afresh. */
void api_after_fork_child(void);
/* For tests: makes st the default stream (null: none) and returns the one
 * it replaces, which the caller then owns. */
struct tarnovox_stream *api_swap_default(struct tarnovox_stream *st);

#endif
