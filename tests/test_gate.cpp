/*
 * Checks how audio is judged to be speech or silence, with no model involved. Made-up signals go
 * through the energy gate in blocks or single frames, with one energy_gate carrying its state from
 * call to call. silero_verdict gets hand-written probabilities instead, and commit_end turns a
 * measured silence into the sample where an utterance ends. Positions are in samples at 16 per ms,
 * and an energy frame is 320 samples, or 20 ms.
 */
#include "energy_gate.h"
#include "gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

/* A signal made of parts, each a kind of sound for a length. */
enum sound { ZERO, DC, NOISE, TONE, CLICKS, TONE_ON_DC, TONE_IN_NOISE };
struct part {
    sound kind;
    int ms;
    float level;  /* amplitude of the tone or the DC; the noise's peak */
};

// Joins the parts into one signal. The sample index restarts with each part, so a tone begins at
// zero without a jump. The noise generator starts from a fixed seed and runs on across parts,
// which makes every run hear the same signal. A 200 Hz tone repeats every 80 samples, so a full
// frame holds four whole periods.
std::vector<float> render(const std::vector<part> &parts)
{
    std::vector<float> x;
    uint32_t seed = 12345;
    auto noise = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        // Sixteen bits of the seed are scaled to the range from -1 up to just below 1.
        return (float)((seed >> 8) & 0xffff) / 32768.0f - 1.0f;
    };
    for (const part &p : parts) {
        int n = p.ms * 16;
        for (int i = 0; i < n; i++) {
            float tone = p.level * sinf(2.0f * 3.14159265f * 200.0f * (float)i / 16000.0f);
            float v = 0.0f;
            switch (p.kind) {
            case ZERO: v = 0.0f; break;
            case DC: v = p.level; break;
            case NOISE: v = p.level * noise(); break;
            case TONE: v = tone; break;
            case CLICKS:  /* 3 ms of noise every 100 ms */
                v = (i % 1600) < 48 ? p.level * noise() : 0.0f;
                break;
            case TONE_ON_DC: v = 0.3f + tone; break;
            case TONE_IN_NOISE: v = tone + 0.03f * noise(); break;
            }
            x.push_back(v);
        }
    }
    return x;
}

/* The first speech the gate hears in x, fed in blocks of block samples;
 * -1 for none. */
int64_t first_speech(const std::vector<float> &x, int64_t block, float threshold = 0.002f)
{
    energy_gate g;
    energy_gate_init(&g);
    // Room for the whole frames and one more: a block of 160 still yields one frame, though 160 /
    // 320 is 0.
    std::vector<gate_frame> frames((size_t)(block / 320 + 1));
    for (int64_t at = 0; at < (int64_t)x.size(); at += block) {
        int64_t n = std::min(block, (int64_t)x.size() - at);
        int64_t k;
        // The position at is passed so that the verdict's start counts from the beginning of x,
        // not of the block.
        verdict v = energy_gate_block(&g, x.data() + at, n, at, threshold, frames.data(), &k);
        if (v.speech)
            return v.start;
    }
    return -1;
}

TEST(EnergyGate, OpensOnSpeechNotOnBackground)
{
    // The rows run at the default threshold of 0.002. Steady noise and DC far above it must not
    // open the gate, so a plain comparison of loudness would fail here. The 40 ms burst fills only
    // two frames, one short of the run of three that opens the gate.
    struct row {
        const char *what;
        std::vector<part> parts;
        int64_t speech_ms;  /* where speech is heard; -1: never */
    } rows[] = {
        {"silence", {{ZERO, 5000, 0}}, -1},
        {"a tone after silence", {{ZERO, 1000, 0}, {TONE, 500, 0.1f}}, 1000},
        {"quiet speech level after silence", {{ZERO, 1000, 0}, {TONE, 500, 0.008f}}, 1000},
        {"below the threshold", {{ZERO, 1000, 0}, {TONE, 500, 0.002f}}, -1},
        {"a DC offset of 0.3", {{DC, 5000, 0.3f}}, -1},
        {"a step of DC", {{ZERO, 1000, 0}, {DC, 4000, 0.3f}}, -1},
        {"a tone on a DC offset", {{DC, 2000, 0.3f}, {TONE_ON_DC, 500, 0.05f}}, 2000},
        {"steady noise above the threshold", {{NOISE, 8000, 0.05f}}, -1},
        {"a tone rising out of noise",
         {{NOISE, 3000, 0.03f}, {TONE_IN_NOISE, 500, 0.2f}}, 3000},
        {"a tone drowned in noise", {{NOISE, 3000, 0.03f}, {TONE_IN_NOISE, 500, 0.01f}}, -1},
        {"clicks", {{ZERO, 500, 0}, {CLICKS, 6000, 0.5f}}, -1},
        {"clicks then a tone", {{CLICKS, 2000, 0.5f}, {TONE, 500, 0.1f}}, 2000},
        {"a burst shorter than a syllable", {{ZERO, 1000, 0}, {TONE, 40, 0.2f}, {ZERO, 1000, 0}},
         -1},
    };
    for (const row &r : rows) {
        std::vector<float> x = render(r.parts);
        // 8000, 320 and 160 divide evenly into or by frames; 1536 does not, being 4.8 of them.
        // With blocks of 320 the gate opens two blocks after the onset, so the start it reports
        // has to reach back before the current block.
        for (int64_t block : {8000, 1536, 320, 160}) {
            int64_t at = first_speech(x, block);
            if (r.speech_ms < 0) {
                EXPECT_EQ(at, -1) << r.what << ", blocks of " << block;
            } else {
                /* Speech from its first frame, however the audio came in. */
                EXPECT_GE(at, 16 * r.speech_ms - 320) << r.what << ", blocks of " << block;
                EXPECT_LE(at, 16 * r.speech_ms + 320) << r.what << ", blocks of " << block;
            }
        }
    }
}

TEST(EnergyGate, StaysOpenThroughAWordsSofterFrames)
{
    /* After speech a frame counts alone; long after it, one loud frame is
     * not enough. */
    std::vector<float> x = render({{ZERO, 1000, 0}, {TONE, 300, 0.1f}, {ZERO, 60, 0},
                                   {TONE, 20, 0.1f}, {ZERO, 1000, 0}, {TONE, 20, 0.1f},
                                   {ZERO, 500, 0}});
    energy_gate g;
    energy_gate_init(&g);
    std::vector<int64_t> speech_frames;
    // In frames of 20 ms, silence fills 0 to 49, the tone 50 to 64, a gap 65 to 67, one loud frame
    // 68, silence 69 to 118 and the lone loud frame 119.
    for (int64_t at = 0; at + 320 <= (int64_t)x.size(); at += 320) {
        energy_frame f = energy_gate_frame(&g, x.data() + at, 320, at, 0.002f);
        if (f.speech)
            speech_frames.push_back(at / 320);
    }
    ASSERT_FALSE(speech_frames.empty());
    EXPECT_EQ(speech_frames.front(), 50 + 2) << "opens on the run's third frame";
    /* The frame 60 ms after speech (68) and the filter's ring after it at
     * most; not the lone frame a second later (119). */
    EXPECT_TRUE(std::find(speech_frames.begin(), speech_frames.end(), 68) != speech_frames.end());
    EXPECT_LE(speech_frames.back(), 69);
}

TEST(EnergyGate, WholeStepsMeasureTheirFramesAndGiveTheirLevels)
{
    struct row {
        int n;
        int64_t silence_ms;
        int64_t frames;
    } rows[] = {{8000, 500, 25}, {480, 20, 1}, {160, 0, 1}, {319, 0, 1}, {320, 20, 1},
                {16000, 1000, 50}};
    for (const row &r : rows) {
        std::vector<float> x((size_t)r.n, 0.001f);
        energy_gate g;
        energy_gate_init(&g);
        std::vector<gate_frame> f((size_t)(r.n / 320 + 1));
        int64_t k;
        verdict v = energy_gate_block(&g, x.data(), r.n, 1000, 0.008f, f.data(), &k);
        EXPECT_FALSE(v.speech) << r.n;
        // Silence counts whole frames only: 480 samples give 20 ms, and 319 give 0 although a
        // level is still reported for them.
        EXPECT_EQ(v.silence_ms, r.silence_ms) << r.n;
        ASSERT_EQ(k, r.frames) << r.n;
        EXPECT_EQ(f[0].t0, 1000);
        // A block shorter than a frame ends its only frame at the block's end, so 160 samples give
        // 1160. For 480 the frame ends at 1320 and the last 160 samples are in no frame.
        EXPECT_EQ(f[(size_t)k - 1].t1, 1000 + (r.n < 320 ? r.n : 320 * k));
    }
    /* The level is the high-passed one: a constant block has next to none
     * once the filter has settled. */
    std::vector<float> dc(16000, 0.3f);
    energy_gate g;
    energy_gate_init(&g);
    std::vector<gate_frame> f(50);
    int64_t k;
    energy_gate_block(&g, dc.data(), 16000, 0, 0.008f, f.data(), &k);
    EXPECT_LT(f[49].value, 1e-4f);
    EXPECT_GT(f[0].value, 0.001f) << "the step into the offset is heard";
}

TEST(EnergyGate, NonFiniteSamplesLeaveTheGateWorking)
{
    std::vector<float> x = render({{ZERO, 1000, 0}, {TONE, 500, 0.1f}});
    // All three bad values fall in the first frame. If one stayed in the gate's running state, the
    // tone at sample 16000 would no longer be found.
    x[100] = NAN;
    x[200] = INFINITY;
    x[300] = -INFINITY;
    int64_t at = first_speech(x, 1536);
    EXPECT_GE(at, 16000 - 320);
    EXPECT_LE(at, 16000 + 320);
}

TEST(SileroGate, FrameLengthAndFirstSpeechFrame)
{
    std::vector<float> p(16, 0.1f);
    p[2] = 0.9f;
    p[5] = 0.9f;
    verdict v = silero_verdict(p.data(), 16, 8000, 1000, 0.5f);
    EXPECT_TRUE(v.speech);
    // The frame length comes from the block: 8000 samples over 16 probabilities is 500, or 31
    // whole ms. Frame 2 is the first above the threshold, so speech starts at 1000 + 992 = 1992;
    // the later peak at 5 changes nothing.
    EXPECT_EQ(v.start, 1000 + 2 * 31 * 16);

    std::vector<float> q(16, 0.1f);
    v = silero_verdict(q.data(), 16, 8000, 0, 0.5f);
    EXPECT_FALSE(v.speech);
    EXPECT_EQ(v.silence_ms, 16 * 31);

    // 10 samples are less than 1 ms, so the computed length would be 0 and the frame counts as 32
    // ms instead.
    float one = 0.2f;
    v = silero_verdict(&one, 1, 10, 0, 0.5f);
    EXPECT_FALSE(v.speech);
    EXPECT_EQ(v.silence_ms, 32);
}

TEST(SileroGate, ThresholdNanAndMissingProbabilities)
{
    // A probability equal to the threshold is not speech, and neither is NaN.
    float at[2] = {0.5f, NAN};
    EXPECT_FALSE(silero_verdict(at, 2, 1024, 0, 0.5f).speech);
    // With no probabilities at all the block counts as speech from its first sample, so a detector
    // that gave nothing does not cost any audio. A negative count is treated the same way, even
    // with a valid pointer.
    verdict v = silero_verdict(nullptr, 0, 8000, 123, 0.5f);
    EXPECT_TRUE(v.speech);
    EXPECT_EQ(v.start, 123);
    float p = 0.9f;
    EXPECT_TRUE(silero_verdict(&p, -1, 8000, 0, 0.5f).speech);
}

TEST(Commit, EndIsBlockEndLessMeasuredSilence)
{
    // 500 ms is 8000 samples, so 48000 becomes 40000. The 496 below is the silence that 16 Silero
    // frames of 31 ms add up to.
    EXPECT_EQ(commit_end(48000, 500), 40000);
    EXPECT_EQ(commit_end(48000, 0), 48000);
    EXPECT_EQ(commit_end(16000, 496), 16000 - 496 * 16);
}

}  // namespace
