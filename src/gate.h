/* The speech gates' verdicts on one block of audio. Pure functions: the
 * Silero gate's model runs elsewhere and hands its probabilities here. */
#ifndef TARNOVOX_GATE_H
#define TARNOVOX_GATE_H

#include <stdint.h>

struct verdict {
    int speech;          /* 1: the block holds speech */
    int64_t start;       /* speech: position where it begins */
    int64_t silence_ms;  /* no speech: measured non-speech length */
};

/* Makes samples safe for the recogniser and the Silero model: NaN and
 * infinities become 0, finite values are clamped to -1..1 (an unscaled
 * 16-bit value such as 32767.0 would otherwise swamp the whole window). */
void clean_samples(float *x, int64_t n);

/* The finite samples of n that clean_samples clamps, beyond -1..1: audio
 * given as 16-bit values in floats, or gained too far, which the
 * recogniser hears as full-scale noise. */
int64_t count_clipped(const float *x, int64_t n);

/* Mean absolute amplitude of n > 0 samples, summed in single precision in
 * sample order: the energy gate's measure. */
float mean_abs(const float *x, int64_t n);

/* Length in ms of one Silero frame of a block of n samples that gave
 * n_probs > 0 probabilities. */
int64_t silero_frame_ms(int64_t n, int n_probs);

/* The verdict when the gate cannot judge, or is off: speech from the
 * block's start. */
struct verdict speech_from(int64_t block_start);

/* The verdict for a block without speech, ms of it measured. */
struct verdict no_speech(int64_t ms);

/* Silero gate from the probabilities of the block's VAD frames; no
 * probabilities count as speech from the block's start. */
struct verdict silero_verdict(const float *probs, int n_probs, int64_t n,
                              int64_t block_start, float threshold);

/* One gate frame: the stream positions it covers and its measure, the
 * Silero speech probability or the mean absolute amplitude. */
struct gate_frame {
    int64_t t0;
    int64_t t1;
    float value;
};

/* Mean absolute amplitude of each whole 20 ms frame (320 samples) of x,
 * n samples from position block_start, into out (room for n / 320).
 * Returns the number of frames. */
int64_t energy_frames(const float *x, int64_t n, int64_t block_start, struct gate_frame *out);

/* The deepest pause among frames (in time order): the run of width
 * consecutive frames, lying wholly inside [lo, hi], with the lowest mean
 * measure; the latest of equal runs. */
struct pause {
    int found;     /* 0: no run of width frames lies inside the range */
    int64_t at;    /* the middle of the run */
    float depth;   /* its mean measure */
};
struct pause deepest_pause(const struct gate_frame *f, int n, int width, int64_t lo, int64_t hi);

/* Where a no-speech block ending at block_end, with silence_ms of measured
 * non-speech, lets the utterance before it end. */
int64_t commit_end(int64_t block_end, int64_t silence_ms);

#endif
