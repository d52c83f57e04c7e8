/* The last-error text, the version text, the release call for read texts and
 * the filter for whisper.cpp's and ggml's log output. */
#include "stream.h"
#include "tarnovox.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Writers of the error text come from host threads and the decode thread;
 * this keeps each message whole. Readers through tarnovox_last_error take
 * no lock: the text is a diagnostic. */
const char MSG_NO_STREAM[] = "no stream running \xE2\x80\x94 call tarnovox_start first";

static pthread_mutex_t err_mu = PTHREAD_MUTEX_INITIALIZER;

void set_errorf(const char *fmt, ...)
{
    pthread_mutex_lock(&err_mu);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(S.last_error, sizeof S.last_error, fmt, ap);
    va_end(ap);
    pthread_mutex_unlock(&err_mu);
}

void set_error(const char *msg)
{
    pthread_mutex_lock(&err_mu);
    size_t n = strlen(msg);
    if (n > sizeof S.last_error - 1)
        n = sizeof S.last_error - 1;
    memcpy(S.last_error, msg, n);
    S.last_error[n] = '\0';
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
