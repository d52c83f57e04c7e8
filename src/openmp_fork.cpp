#include "openmp_fork.h"

static int32_t threaded_decode_ran;  /* atomic */
static int32_t single_thread_child;

void note_threaded_decode(int32_t threads)
{
    if (threads > 1 && !__atomic_load_n(&threaded_decode_ran, __ATOMIC_RELAXED))
        __atomic_store_n(&threaded_decode_ran, 1, __ATOMIC_RELAXED);
}

int32_t decode_threads_allowed(int32_t threads)
{
    return single_thread_child ? 1 : threads;
}

void openmp_fork_child(void)
{
    if (__atomic_load_n(&threaded_decode_ran, __ATOMIC_RELAXED))
        single_thread_child = 1;
}
