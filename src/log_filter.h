/* The filter for whisper.cpp's and ggml's log output. */
#ifndef TARNOVOX_LOG_FILTER_H
#define TARNOVOX_LOG_FILTER_H

#include <ggml.h>

/* Log callback with the shape of ggml's: passes only error and
 * continuation lines to standard error. */
void quiet_log(enum ggml_log_level level, const char *text, void *user_data);

/* A count of holders; whisper.cpp's and ggml's log go through the filter
 * while it is above 0. */
void hold_log_filter(void);
void drop_log_filter(void);

#endif
