#include "gate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

std::vector<float> frames_loud(int n, int first_loud, int last_loud, float quiet = 0.001f)
{
    std::vector<float> x((size_t)n, quiet);
    for (int k = first_loud; k <= last_loud; k++)
        for (int i = 0; i < 320 && k * 320 + i < n; i++)
            x[(size_t)(k * 320 + i)] = (i % 2) ? 0.2f : -0.2f;
    return x;
}

TEST(EnergyGate, FirstLoudFrameStartsSpeech)
{
    std::vector<float> x = frames_loud(8000, 3, 10);
    verdict v = energy_verdict(x.data(), 8000, 8000, 0.008f);
    EXPECT_TRUE(v.speech);
    EXPECT_EQ(v.start, 8000 + 960);
}

TEST(EnergyGate, QuietBlocksMeasureWholeFrames)
{
    struct row {
        int n;
        int64_t silence_ms;
    } rows[] = {{8000, 500}, {480, 20}, {160, 0}, {319, 0}, {320, 20}, {16000, 1000}};
    for (const row &r : rows) {
        std::vector<float> x((size_t)r.n, 0.001f);
        verdict v = energy_verdict(x.data(), r.n, 0, 0.008f);
        EXPECT_FALSE(v.speech) << r.n;
        EXPECT_EQ(v.silence_ms, r.silence_ms) << r.n;
    }
}

TEST(EnergyGate, TailBeyondLastFrameIsNotExamined)
{
    std::vector<float> x(480, 0.0f);
    for (int i = 320; i < 480; i++)
        x[(size_t)i] = 0.5f;
    EXPECT_FALSE(energy_verdict(x.data(), 480, 0, 0.008f).speech);
}

TEST(EnergyGate, ShortBlockJudgedByOneMean)
{
    std::vector<float> x(160, 0.0f);
    x[0] = 160 * 0.01f;  /* mean 0.01 */
    verdict v = energy_verdict(x.data(), 160, 77, 0.008f);
    EXPECT_TRUE(v.speech);
    EXPECT_EQ(v.start, 77);
}

TEST(EnergyGate, MeanEqualToThresholdIsNotLoud)
{
    std::vector<float> x(320, 0.25f);
    EXPECT_FALSE(energy_verdict(x.data(), 320, 0, 0.25f).speech);
    std::vector<float> y(100, 0.25f);
    EXPECT_FALSE(energy_verdict(y.data(), 100, 0, 0.25f).speech);
}

TEST(EnergyGate, NonFiniteSamplesDoNotCrash)
{
    std::vector<float> x(640, 0.0f);
    x[5] = NAN;
    x[400] = INFINITY;
    verdict v = energy_verdict(x.data(), 640, 0, 0.008f);
    EXPECT_TRUE(v.speech);  /* the infinite frame is loud, the NaN one is not */
    EXPECT_EQ(v.start, 320);
}

TEST(SileroGate, FrameLengthAndFirstSpeechFrame)
{
    std::vector<float> p(16, 0.1f);
    p[2] = 0.9f;
    p[5] = 0.9f;
    verdict v = silero_verdict(p.data(), 16, 8000, 1000, 0.5f);
    EXPECT_TRUE(v.speech);
    EXPECT_EQ(v.start, 1000 + 2 * 31 * 16);

    std::vector<float> q(16, 0.1f);
    v = silero_verdict(q.data(), 16, 8000, 0, 0.5f);
    EXPECT_FALSE(v.speech);
    EXPECT_EQ(v.silence_ms, 16 * 31);

    float one = 0.2f;
    v = silero_verdict(&one, 1, 10, 0, 0.5f);
    EXPECT_FALSE(v.speech);
    EXPECT_EQ(v.silence_ms, 32);
}

TEST(SileroGate, ThresholdNanAndMissingProbabilities)
{
    float at[2] = {0.5f, NAN};
    EXPECT_FALSE(silero_verdict(at, 2, 1024, 0, 0.5f).speech);
    verdict v = silero_verdict(nullptr, 0, 8000, 123, 0.5f);
    EXPECT_TRUE(v.speech);
    EXPECT_EQ(v.start, 123);
    float p = 0.9f;
    EXPECT_TRUE(silero_verdict(&p, -1, 8000, 0, 0.5f).speech);
}

TEST(Commit, EndIsBlockEndLessMeasuredSilence)
{
    EXPECT_EQ(commit_end(48000, 500), 40000);
    EXPECT_EQ(commit_end(48000, 0), 48000);
    EXPECT_EQ(commit_end(16000, 496), 16000 - 496 * 16);
}

}  // namespace
