/* Time and the sample rate: the library takes 16 kHz mono audio, and
 * counts time in samples inside and in milliseconds outside. */
#ifndef TARNOVOX_CLOCK_H
#define TARNOVOX_CLOCK_H

#include <stdint.h>

enum { SAMPLE_RATE = 16000, SAMPLES_PER_MS = SAMPLE_RATE / 1000 };

static inline int64_t ms_to_samples(int64_t ms)
{
    return ms * SAMPLES_PER_MS;
}

static inline int64_t samples_to_ms(int64_t samples)
{
    return samples / SAMPLES_PER_MS;
}

/* Wall-clock microseconds from the time of day. */
int64_t now_us(void);

#endif
