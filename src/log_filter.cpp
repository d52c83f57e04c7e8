/* The filter for whisper.cpp's and ggml's log output: only errors and
 * their continuation lines reach standard error while a model that wants
 * quiet logs lives. */
#include "log_filter.h"

#include <whisper.h>

#include <pthread.h>
#include <stdio.h>

void quiet_log(enum ggml_log_level level, const char *text, void *user_data)
{
    (void)user_data;
    if ((int)level > 3 && text)
        fputs(text, stderr);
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

