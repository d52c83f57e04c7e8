/* The last-error text, the version text, the release call for read texts and
 * the filter for whisper.cpp's and ggml's log output. */
#include "stream.h"
#include "tarnovox.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

const char MSG_NO_STREAM[] = "no stream running \xE2\x80\x94 call tarnovox_start first";

/* Writers of the error text come from host threads and the decode thread;
 * err_mu keeps each message whole. Hosts read the buffer through
 * tarnovox_last_error without any lock, so each byte is stored atomically:
 * a reader racing a writer may see a mix of two messages, never a torn
 * byte, and the last byte of the buffer is never anything but NUL. */
static pthread_mutex_t err_mu = PTHREAD_MUTEX_INITIALIZER;

static void store_error(const char *text)
{
    size_t i = 0;
    for (; text[i] && i < sizeof S.last_error - 1; i++)
        __atomic_store_n(&S.last_error[i], text[i], __ATOMIC_RELAXED);
    __atomic_store_n(&S.last_error[i], '\0', __ATOMIC_RELEASE);
}

void set_errorf(const char *fmt, ...)
{
    char buf[sizeof S.last_error];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    pthread_mutex_lock(&err_mu);
    store_error(buf);
    pthread_mutex_unlock(&err_mu);
}

void set_error(const char *msg)
{
    pthread_mutex_lock(&err_mu);
    store_error(msg);
    pthread_mutex_unlock(&err_mu);
}

void copy_error(char *out, int size)
{
    if (size <= 0)
        return;
    pthread_mutex_lock(&err_mu);
    snprintf(out, (size_t)size, "%s", S.last_error);
    pthread_mutex_unlock(&err_mu);
}

void quiet_log(enum ggml_log_level level, const char *text, void *user_data)
{
    (void)user_data;
    if ((int)level > 3 && text)
        fputs(text, stderr);
}

extern "C" TARNOVOX_API const char *tarnovox_last_error(void)
{
    return S.last_error;
}

extern "C" TARNOVOX_API const char *tarnovox_version(void)
{
    return "1.0.0";
}

extern "C" TARNOVOX_API void tarnovox_free_string(char *text)
{
    free(text);
}
