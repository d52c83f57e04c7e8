/* The energy gate: speech told from its background by level alone, for a
 * stream without the Silero model.
 *
 * A fixed level cannot serve: a DC offset or steady noise lies above any
 * threshold low enough for quiet speech, and a click is as loud as a
 * syllable. So the gate
 *   - measures each 20 ms frame after a 100 Hz high-pass, which takes out
 *     a DC offset and most of a mains hum and leaves the voice;
 *   - follows the background level as the lowest frame level of the last
 *     two seconds or so, and asks speech to rise ENERGY_MARGIN times above
 *     it (never below the stream's energy_threshold);
 *   - opens only on ENERGY_MIN_RUN samples of such frames in a row, whose energy is
 *     spread over the frame, not packed into a few milliseconds as a
 *     click's is; a frame soon after speech counts on its own, so that a
 *     word's softer parts stay in it.
 * The state is a stream's own and sees its audio once, in order. */
#ifndef TARNOVOX_ENERGY_GATE_H
#define TARNOVOX_ENERGY_GATE_H

#include "gate.h"

#include <stdint.h>

enum {
    ENERGY_FRAME_SAMPLES = 320,  /* 20 ms */
    ENERGY_FLOOR_SPANS = 4,      /* the background: minima of 4 spans ... */
    ENERGY_FLOOR_SPAN = 25,      /* ... of 25 frames (0.5 s) each */
    ENERGY_MIN_RUN = 960,        /* 60 ms of level to open, in samples */
    ENERGY_HANG = 3200,          /* 200 ms after speech a frame counts alone */
};

/* How far above the background speech must be: about 9.5 dB. */
#define ENERGY_MARGIN 3.0f
/* A frame with more than this share of its energy in one 2 ms part is a
 * click, not the start of a syllable. */
#define ENERGY_CLICK_SHARE 0.3f

struct energy_gate {
    double x1, x2, y1, y2;             /* the high-pass filter's memory */
    float span_min[ENERGY_FLOOR_SPANS];
    int spans;                         /* span_min entries filled */
    int span_next;
    float cur_min;                     /* the lowest level of the current span */
    int cur_frames;
    int64_t run;                       /* samples of loud, spread frames in a row */
    int64_t run_start;
    int64_t since_speech;              /* samples since the last speech frame */
};

/* One judged frame. */
struct energy_frame {
    int speech;       /* 1: speech */
    int64_t start;    /* speech: where it began (the first frame of its run) */
    float level;      /* mean absolute amplitude after the high-pass */
};

void energy_gate_init(struct energy_gate *g);

/* Judges the n samples (1..ENERGY_FRAME_SAMPLES) at stream position t0 as
 * one frame; threshold is the stream's energy_threshold. */
struct energy_frame energy_gate_frame(struct energy_gate *g, const float *x, int n, int64_t t0,
                                      float threshold);

/* The level a frame must pass now: the background's times ENERGY_MARGIN,
 * at least threshold. */
float energy_gate_level(const struct energy_gate *g, float threshold);

/* A whole block: its 20 ms frames (the n % 320 samples after the last one
 * are not examined), or one frame of all n when n < 320. Speech from the
 * first speech frame's start, which may lie before block_start when its
 * run began in the block before; else no speech, the frames' length of it
 * measured. Each frame's level goes to frames (room for n / 320, at least
 * 1) with its positions; *n_frames gets their number. */
struct verdict energy_gate_block(struct energy_gate *g, const float *x, int64_t n,
                                 int64_t block_start, float threshold,
                                 struct gate_frame *frames, int64_t *n_frames);

#endif
