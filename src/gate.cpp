#include "gate.h"

#include "clock.h"
#include "energy_gate.h"

#include <math.h>

void clean_samples(float *x, int64_t n)
{
    for (int64_t i = 0; i < n; i++) {
        float v = x[i];
        if (!isfinite(v))
            x[i] = 0.0f;
        else if (v > 1.0f)
            x[i] = 1.0f;
        else if (v < -1.0f)
            x[i] = -1.0f;
    }
}

int64_t count_clipped(const float *x, int64_t n)
{
    int64_t clipped = 0;
    for (int64_t i = 0; i < n; i++)
        clipped += isfinite(x[i]) && (x[i] > 1.0f || x[i] < -1.0f);
    return clipped;
}

float mean_abs(const float *x, int64_t n)
{
    float sum = 0.0f;
    for (int64_t i = 0; i < n; i++)
        sum += fabsf(x[i]);
    return sum / (float)n;
}

int64_t silero_frame_ms(int64_t n, int n_probs)
{
    int64_t u = n / n_probs;
    return u < SAMPLES_PER_MS ? 32 : samples_to_ms(u);
}

struct verdict speech_from(int64_t block_start)
{
    struct verdict v = {1, block_start, 0};
    return v;
}

struct verdict no_speech(int64_t ms)
{
    struct verdict v = {0, -1, ms};
    return v;
}

struct verdict silero_verdict(const float *probs, int n_probs, int64_t n,
                              int64_t block_start, float threshold)
{
    if (n_probs <= 0 || !probs)
        return speech_from(block_start);
    int64_t frame_ms = silero_frame_ms(n, n_probs);
    for (int k = 0; k < n_probs; k++) {
        /* A NaN compares false, so it is never speech. */
        if (probs[k] > threshold)
            return speech_from(block_start + ms_to_samples((int64_t)k * frame_ms));
    }
    return no_speech((int64_t)n_probs * frame_ms);
}

int64_t commit_end(int64_t block_end, int64_t silence_ms)
{
    return ms_to_samples(samples_to_ms(block_end) - silence_ms);
}

int64_t energy_frames(const float *x, int64_t n, int64_t block_start, struct gate_frame *out)
{
    int64_t frames = n / ENERGY_FRAME_SAMPLES;
    for (int64_t k = 0; k < frames; k++) {
        out[k].t0 = block_start + k * ENERGY_FRAME_SAMPLES;
        out[k].t1 = out[k].t0 + ENERGY_FRAME_SAMPLES;
        out[k].value = mean_abs(x + k * ENERGY_FRAME_SAMPLES, ENERGY_FRAME_SAMPLES);
    }
    return frames;
}

struct pause deepest_pause(const struct gate_frame *f, int n, int width, int64_t lo, int64_t hi)
{
    struct pause best = {0, -1, 0.0f};
    for (int i = 0; i + width <= n; i++) {
        if (f[i].t0 < lo || f[i + width - 1].t1 > hi)
            continue;
        float sum = 0.0f;
        // NaN counts as 0; otherwise a NaN mean taken first would make each later comparison
        // false.
        for (int j = i; j < i + width; j++)
            sum += isnan(f[j].value) ? 0.0f : f[j].value;
        float mean = sum / (float)width;
        // Accepting an equal mean lets the later run replace the earlier.
        if (!best.found || mean <= best.depth) {
            best.found = 1;
            best.depth = mean;
            // A run from 320 to 1280 gives 800.
            best.at = (f[i].t0 + f[i + width - 1].t1) / 2;
        }
    }
    return best;
}
