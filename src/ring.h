/* A stream's audio ring: the newest samples, overwritten oldest first
 * when full. */
#ifndef TARNOVOX_RING_H
#define TARNOVOX_RING_H

#include <stdint.h>

struct tarnovox_stream;

/* Ring (ring.cpp). Appends n samples; the caller holds mu. */
void ring_append(struct tarnovox_stream *st, const float *pcm, int64_t n);
/* Copies positions [a, b) that are still held into out, which has room for
 * b - a samples; returns the first position copied (a, or later when the
 * front was overwritten) and stores the count in *n (0 when nothing is
 * held). ring_read takes mu; ring_copy expects the caller to hold it. */
int64_t ring_read(struct tarnovox_stream *st, int64_t a, int64_t b, float *out, int64_t *n);
int64_t ring_copy(struct tarnovox_stream *st, int64_t a, int64_t b, float *out, int64_t *n);

#endif
