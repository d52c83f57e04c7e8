/* Capture from a sound device through SDL2, which converts whatever the
 * device delivers into 16 kHz mono float. */
#ifndef TARNOVOX_STREAM_MICROPHONE_H
#define TARNOVOX_STREAM_MICROPHONE_H

#include <stddef.h>
#include <stdio.h>

struct microphone;

/* Opens the named capture device, or the default one when name is null,
 * without listening yet. Null on failure, with the reason in err. Unless
 * keep_logs, what the sound system prints while it looks for devices is
 * hidden: its reason is in err. */
struct microphone *microphone_open(const char *name, int keep_logs, char *err, size_t err_len);

/* Fills out with exactly max samples once that many have been captured;
 * the first call starts the capture. Waits at most wait_ms, and returns 0
 * when they did not come in time (or a signal came), or -1 when the device
 * stopped, with the reason in err. */
int microphone_read(struct microphone *m, float *out, int max, int wait_ms,
                    char *err, size_t err_len);

void microphone_close(struct microphone *m);

/* Prints the capture devices' names, one a line. Returns 0, or -1 with the
 * reason in err when there is none or the sound system cannot be used. */
int microphone_list(FILE *out, int keep_logs, char *err, size_t err_len);

#endif
