/* The seven calls' process-wide error text. */
#include "last_error.h"

#include "tarnovox.h"
#include "text.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

/* Writers of the error text come from host threads and the decode thread;
 * err_mu keeps each message whole. Hosts read the buffer through
 * tarnovox_last_error without any lock, so each byte is stored atomically:
 * a reader racing a writer may see a mix of two messages, never a torn
 * byte, and the last byte of the buffer is never anything but NUL. */
static pthread_mutex_t err_mu = PTHREAD_MUTEX_INITIALIZER;
static char last_error[LAST_ERROR_SIZE];

/* Stores text as valid UTF-8 (a path need not be), cut to the buffer at a
 * whole character. */
static void store_error(const char *text)
{
    char fixed[3 * sizeof last_error + 1];
    char part[sizeof last_error];
    snprintf(part, sizeof part, "%s", text);
    utf8_repair(part, fixed);
    size_t n = utf8_quote_len(fixed, sizeof last_error - 1);
    size_t i = 0;
    for (; i < n; i++)
        __atomic_store_n(&last_error[i], fixed[i], __ATOMIC_RELAXED);
    __atomic_store_n(&last_error[i], '\0', __ATOMIC_RELEASE);
}

void set_errorf(const char *fmt, ...)
{
    char buf[sizeof last_error];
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

void lock_error_text(void)
{
    pthread_mutex_lock(&err_mu);
}

void unlock_error_text(void)
{
    pthread_mutex_unlock(&err_mu);
}

void reset_error_lock(void)
{
    pthread_mutex_init(&err_mu, NULL);
}

void copy_error(char *out, int size)
{
    if (size <= 0)
        return;
    pthread_mutex_lock(&err_mu);
    snprintf(out, (size_t)size, "%s", last_error);
    pthread_mutex_unlock(&err_mu);
}
