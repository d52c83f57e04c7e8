/* The audio ring: the host's writes fill it, the decode side reads it by
 * absolute sample position. Position p lives in slot p mod ring_cap. */
#include "ring.h"
#include "stream.h"

#include <string.h>

/* Copies n samples into the ring starting at slot, wrapping at the end. */
static void ring_put(struct tarnovox_stream *st, int32_t slot, const float *src, int64_t n)
{
    int64_t first = st->ring_cap - slot;
    if (first > n)
        first = n;
    memcpy(st->ring + slot, src, (size_t)first * sizeof *src);
    if (n > first)
        memcpy(st->ring, src + first, (size_t)(n - first) * sizeof *src);
}

/* Appends with the semantics of storing one sample at a time: samples fill
 * free room first, then each one overwrites the oldest and moves the head.
 * Of an overwrite run longer than the ring only the last ring_cap samples
 * survive, so only those are copied. */
void ring_append(struct tarnovox_stream *st, const float *pcm, int64_t n)
{
    int64_t cap = st->ring_cap;
    int64_t room = cap - st->ring_len;
    int64_t fill = n < room ? n : room;
    if (fill > 0) {
        ring_put(st, (int32_t)((st->ring_head + st->ring_len) % cap), pcm, fill);
        st->ring_len += (int32_t)fill;
    }
    int64_t over = n - fill;
    if (over > 0) {
        const float *src = pcm + fill;
        int64_t keep = over < cap ? over : cap;
        int64_t skip = over - keep;
        ring_put(st, (int32_t)((st->ring_head + skip) % cap), src + skip, keep);
        st->ring_head = (int32_t)((st->ring_head + over) % cap);
        st->dropped_samples += over;
    }
    st->total_samples += n;
    if (over > 0) {
        /* Positions [before, after) are gone; those the loop had not
         * taken yet were never heard. */
        int64_t after = st->total_samples - cap;
        int64_t before = after - over;
        int64_t from = before > st->processed_samples ? before : st->processed_samples;
        if (after > from)
            st->lost_samples += after - from;
    }
}

int64_t ring_copy(struct tarnovox_stream *st, int64_t a, int64_t b, float *out, int64_t *n)
{
    int64_t oldest = st->total_samples - st->ring_len;
    int64_t start = a > oldest ? a : oldest;
    if (b > st->total_samples)
        b = st->total_samples;
    int64_t count = b - start;
    *n = 0;
    if (count <= 0 || !st->ring)
        return start;
    int64_t cap = st->ring_cap;
    int64_t slot = (st->ring_head + (start - oldest)) % cap;
    int64_t first = cap - slot;
    if (first > count)
        first = count;
    memcpy(out, st->ring + slot, (size_t)first * sizeof *out);
    if (count > first)
        memcpy(out + first, st->ring, (size_t)(count - first) * sizeof *out);
    *n = count;
    return start;
}

int64_t ring_read(struct tarnovox_stream *st, int64_t a, int64_t b, float *out, int64_t *n)
{
    pthread_mutex_lock(&st->mu);
    int64_t start = ring_copy(st, a, b, out, n);
    pthread_mutex_unlock(&st->mu);
    return start;
}
