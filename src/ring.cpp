/* The audio ring: the host's writes fill it, the decode side reads it by
 * absolute sample position. Position p lives in slot p mod ring_cap. */
#include "stream.h"
#include "tarnovox.h"

#include <string.h>

/* Copies n samples into the ring starting at slot, wrapping at the end. */
static void ring_put(int32_t slot, const float *src, int64_t n)
{
    int64_t first = S.ring_cap - slot;
    if (first > n)
        first = n;
    memcpy(S.ring + slot, src, (size_t)first * sizeof *src);
    if (n > first)
        memcpy(S.ring, src + first, (size_t)(n - first) * sizeof *src);
}

/* Appends with the semantics of storing one sample at a time: samples fill
 * free room first, then each one overwrites the oldest and moves the head.
 * Of an overwrite run longer than the ring only the last ring_cap samples
 * survive, so only those are copied. */
static void ring_append(const float *pcm, int64_t n)
{
    int64_t cap = S.ring_cap;
    int64_t room = cap - S.ring_len;
    int64_t fill = n < room ? n : room;
    if (fill > 0) {
        ring_put((int32_t)((S.ring_head + S.ring_len) % cap), pcm, fill);
        S.ring_len += (int32_t)fill;
    }
    int64_t over = n - fill;
    if (over > 0) {
        const float *src = pcm + fill;
        int64_t keep = over < cap ? over : cap;
        int64_t skip = over - keep;
        ring_put((int32_t)((S.ring_head + skip) % cap), src + skip, keep);
        S.ring_head = (int32_t)((S.ring_head + over) % cap);
        S.dropped_samples += over;
    }
    S.total_samples += n;
    if (over > 0) {
        /* Positions [before, after) are gone; those the loop had not
         * taken yet were never heard. */
        int64_t after = S.total_samples - cap;
        int64_t before = after - over;
        int64_t from = before > S.processed_samples ? before : S.processed_samples;
        if (after > from)
            S.lost_samples += after - from;
    }
}

extern "C" TARNOVOX_API int32_t tarnovox_write(const float *pcm, int32_t n_samples)
{
    if (!pcm || n_samples <= 0) {
        set_error("pcm is NULL or n_samples <= 0");
        return -1;
    }
    pthread_mutex_lock(&S.mu);
    if (!S.running || !S.ctx || !S.ring) {
        pthread_mutex_unlock(&S.mu);
        set_error(MSG_NO_STREAM);
        return -1;
    }
    ring_append(pcm, n_samples);
    pthread_cond_broadcast(&S.cv);
    pthread_mutex_unlock(&S.mu);
    return n_samples;
}

int64_t ring_copy(int64_t a, int64_t b, float *out, int64_t *n)
{
    int64_t oldest = S.total_samples - S.ring_len;
    int64_t start = a > oldest ? a : oldest;
    if (b > S.total_samples)
        b = S.total_samples;
    int64_t count = b - start;
    *n = 0;
    if (count <= 0 || !S.ring)
        return start;
    int64_t cap = S.ring_cap;
    int64_t slot = (S.ring_head + (start - oldest)) % cap;
    int64_t first = cap - slot;
    if (first > count)
        first = count;
    memcpy(out, S.ring + slot, (size_t)first * sizeof *out);
    if (count > first)
        memcpy(out + first, S.ring, (size_t)(count - first) * sizeof *out);
    *n = count;
    return start;
}

int64_t ring_read(int64_t a, int64_t b, float *out, int64_t *n)
{
    pthread_mutex_lock(&S.mu);
    int64_t start = ring_copy(a, b, out, n);
    pthread_mutex_unlock(&S.mu);
    return start;
}
