/* The process's last-error text, the version text, the release call for
 * read texts and the filter for whisper.cpp's and ggml's log output. */
#include "model.h"
#include "params.h"
#include "stream.h"
#include "tarnovox.h"
#include "text.h"

#include <whisper.h>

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
static char last_error[1024];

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

void quiet_log(enum ggml_log_level level, const char *text, void *user_data)
{
    (void)user_data;
    if ((int)level > 3 && text)
        fputs(text, stderr);
}

/* Each thread reads a copy of its own, taken whole under err_mu, so a
 * message being replaced on another thread never shows half of each. */
extern "C" TARNOVOX_API const char *tarnovox_last_error(void)
{
    static thread_local char copy[sizeof last_error];
    copy_error(copy, sizeof copy);
    return copy;
}

/* ggml's log callback as it was before the filter went in, so that the
 * last holder can put it back; whisper.cpp passes its own setting on to
 * ggml. Holders are the models that want quiet logs. */
static pthread_mutex_t log_mu = PTHREAD_MUTEX_INITIALIZER;
static ggml_log_callback saved_log;
static void *saved_log_data;
static int log_holders;

void hold_log_filter(void)
{
    pthread_mutex_lock(&log_mu);
    if (log_holders++ == 0) {
        ggml_log_get(&saved_log, &saved_log_data);
        whisper_log_set(quiet_log, NULL);
        ggml_log_set(quiet_log, NULL);
    }
    pthread_mutex_unlock(&log_mu);
}

void drop_log_filter(void)
{
    pthread_mutex_lock(&log_mu);
    if (log_holders > 0 && --log_holders == 0) {
        whisper_log_set(saved_log, saved_log_data);
        ggml_log_set(saved_log, saved_log_data);
    }
    pthread_mutex_unlock(&log_mu);
}

extern "C" TARNOVOX_API const char *tarnovox_version(void)
{
    return "1.0.0";
}

extern "C" TARNOVOX_API void tarnovox_free_string(char *text)
{
    free(text);
}
