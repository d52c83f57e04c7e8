#include "energy_gate.h"

#include "clock.h"

#include <math.h>
#include <string.h>

/* Second-order Butterworth high-pass at 100 Hz for 16 kHz, normalised
 * (a0 = 1): b0 (1 - 2 z^-1 + z^-2) / (1 + a1 z^-1 + a2 z^-2). */
static const double HP_B0 = 0.9726138984998437;
static const double HP_A1 = -1.9444776577670932;
static const double HP_A2 = 0.9459779362322812;

// A 320-sample frame splits into ten parts of 32 samples, 2 ms each.
enum { CLICK_PARTS = 10 };

void energy_gate_init(struct energy_gate *g)
{
    memset(g, 0, sizeof *g);
    // Levels are never negative, so -1 can mean that nothing has been measured yet.
    g->cur_min = -1.0f;
    g->run_start = -1;
    // Starts just past the hang, so the first speech needs a full run.
    g->since_speech = ENERGY_HANG + 1;
}

static float background(const struct energy_gate *g)
{
    float m = g->cur_min;
    for (int i = 0; i < g->spans; i++)
        if (m < 0.0f || g->span_min[i] < m)
            m = g->span_min[i];
    return m < 0.0f ? 0.0f : m;
}

float energy_gate_level(const struct energy_gate *g, float threshold)
{
    float b = background(g) * ENERGY_MARGIN;
    return b > threshold ? b : threshold;
}

static void track_background(struct energy_gate *g, float level)
{
    if (g->cur_min < 0.0f || level < g->cur_min)
        g->cur_min = level;
    if (++g->cur_frames < ENERGY_FLOOR_SPAN)
        return;
    // A ring: once all spans are filled, the oldest minimum is overwritten, which lets the
    // background rise again after a quiet stretch has passed.
    g->span_min[g->span_next] = g->cur_min;
    g->span_next = (g->span_next + 1) % ENERGY_FLOOR_SPANS;
    if (g->spans < ENERGY_FLOOR_SPANS)
        g->spans++;
    g->cur_min = -1.0f;
    g->cur_frames = 0;
}

struct energy_frame energy_gate_frame(struct energy_gate *g, const float *x, int n, int64_t t0,
                                      float threshold)
{
    struct energy_frame f = {0, -1, 0.0f};
    float part_sum[CLICK_PARTS] = {0};
    int part_len = n >= CLICK_PARTS ? n / CLICK_PARTS : n;
    double sum = 0.0;
    for (int i = 0; i < n; i++) {
        // A non-finite sample would stay in the filter's memory and spoil later output, so it
        // enters as 0.
        double v = isfinite(x[i]) ? x[i] : 0.0;
        double y = HP_B0 * (v - 2.0 * g->x1 + g->x2) - HP_A1 * g->y1 - HP_A2 * g->y2;
        g->x2 = g->x1;
        g->x1 = v;
        g->y2 = g->y1;
        g->y1 = y;
        double a = fabs(y);
        sum += a;
        int p = i / part_len;
        // Leftover samples join the last part: with n = 325, sample 324 would fall into part 10
        // and goes to part 9.
        part_sum[p < CLICK_PARTS ? p : CLICK_PARTS - 1] += (float)a;
    }
    /* A filter driven into nonsense (it cannot be with clean input, but the
     * state must never stick) starts again. */
    if (!isfinite(g->y1) || !isfinite(g->y2)) {
        g->x1 = g->x2 = g->y1 = g->y2 = 0.0;
        sum = 0.0;
    }
    f.level = n > 0 ? (float)(sum / n) : 0.0f;
    // Updated before judging, so the frame counts towards its own background. A stream's first
    // frame therefore never passes, as it cannot exceed three times itself.
    track_background(g, f.level);

    float need = energy_gate_level(g, threshold);
    int loud = f.level > need;
    float top = 0.0f;
    for (int p = 0; p < CLICK_PARTS; p++)
        if (part_sum[p] > top)
            top = part_sum[p];
    int spread = n < CLICK_PARTS || sum <= 0.0 || top <= ENERGY_CLICK_SHARE * (float)sum;

    // Within the hang one loud frame is enough, and the click test is not applied.
    if (loud && g->since_speech <= ENERGY_HANG) {
        f.speech = 1;
        f.start = t0;
    } else if (loud && spread) {
        if (g->run == 0)
            g->run_start = t0;
        g->run += n;
        // Three full frames reach 960 samples; the third reports speech starting at the first
        // one's position.
        if (g->run >= ENERGY_MIN_RUN) {
            f.speech = 1;
            f.start = g->run_start;
        }
    } else {
        g->run = 0;
    }
    if (f.speech) {
        g->since_speech = 0;
        g->run = 0;
    } else if (g->since_speech <= ENERGY_HANG) {
        // Stops growing once past the hang.
        g->since_speech += n;
    }
    return f;
}

struct verdict energy_gate_block(struct energy_gate *g, const float *x, int64_t n,
                                 int64_t block_start, float threshold,
                                 struct gate_frame *frames, int64_t *n_frames)
{
    *n_frames = 0;
    if (n <= 0)
        return no_speech(0);
    int64_t len = n < ENERGY_FRAME_SAMPLES ? n : (int64_t)ENERGY_FRAME_SAMPLES;
    int64_t count = n < ENERGY_FRAME_SAMPLES ? 1 : n / ENERGY_FRAME_SAMPLES;
    int64_t first = -1;
    for (int64_t k = 0; k < count; k++) {
        int64_t t0 = block_start + k * len;
        struct energy_frame f = energy_gate_frame(g, x + k * len, (int)len, t0, threshold);
        frames[k].t0 = t0;
        frames[k].t1 = t0 + len;
        frames[k].value = f.level;
        if (f.speech && first < 0)
            first = f.start;
    }
    *n_frames = count;
    if (first >= 0)
        return speech_from(first);
    return no_speech(n < ENERGY_FRAME_SAMPLES ? 0 : count * samples_to_ms(ENERGY_FRAME_SAMPLES));
}
