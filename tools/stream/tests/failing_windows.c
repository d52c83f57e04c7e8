/* Preloaded into tarnovox-stream by cli_tests.py, so that every decode
 * fails the way a machine out of memory makes it fail: calloc refuses the
 * library's buffers of at least two seconds of float samples, all but the
 * first, which is the stream's ring. The audio windows of the decodes are
 * the only other such buffers, and the library reports a window it cannot
 * have as the stream's error and goes on, which is what the test is
 * about. Other callers, whisper.cpp and ggml among them, get their memory. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <string.h>

enum { TWO_SECONDS = 32000 };

/* glibc's own calloc: the one this file takes the place of. */
extern void *__libc_calloc(size_t n, size_t size);

static int buffers_seen;

static int called_by_the_library(const void *caller)
{
    Dl_info info;
    return dladdr(caller, &info) && info.dli_fname && strstr(info.dli_fname, "libtarnovox");
}

void *calloc(size_t n, size_t size)
{
    if (size == sizeof(float) && n >= TWO_SECONDS &&
        called_by_the_library(__builtin_return_address(0)) &&
        __atomic_fetch_add(&buffers_seen, 1, __ATOMIC_RELAXED) > 0)
        return NULL;
    return __libc_calloc(n, size);
}
