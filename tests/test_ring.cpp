#include "internal.h"
#include "gate.h"
#include "ring.h"
#include "tarnovox.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

std::vector<float> ramp(int64_t from, int64_t n)
{
    std::vector<float> v((size_t)n);
    for (int64_t i = 0; i < n; i++)
        v[(size_t)i] = (float)(from + i);
    return v;
}

class Ring : public testing::Test {
protected:
    void SetUp() override { fake_stream(CAP); }
    void TearDown() override { end_fake_stream(); }

    /* Writes positions [total, total + n) as their own values. */
    void write_ramp(int64_t n, int chunk)
    {
        for (int64_t off = 0; off < n; off += chunk) {
            int k = (int)std::min<int64_t>(chunk, n - off);
            // Starting at total_samples, not at off, keeps value equal to position when a test
            // calls this more than once.
            std::vector<float> v = ramp(S->total_samples, k);
            ASSERT_EQ(tarnovox_write(v.data(), k), k);
        }
    }

    // Relies on position p sitting in slot p % CAP; to is exclusive, and the range must not span
    // more than CAP positions.
    void expect_holds(int64_t from, int64_t to)
    {
        for (int64_t p = from; p < to; p++)
            ASSERT_EQ(S->ring[p % CAP], (float)p) << "position " << p;
    }

    static constexpr int32_t CAP = 1000;
};

TEST_F(Ring, ExactlyFullThenWrapped)
{
    // Chunk 7 leaves a last write of 6; chunk 333 makes the fourth write fill slot 999 and wrap;
    // chunk 1600 is larger than the ring itself.
    struct row {
        int64_t n;
        int chunk;
    } rows[] = {{1000, 1000}, {1000, 7}, {1250, 1250}, {1250, 1}, {1250, 333}, {3999, 1600}};
    for (const row &r : rows) {
        // The counters run for the life of a stream, so each row needs a fresh one.
        TearDown();
        SetUp();
        SCOPED_TRACE(testing::Message() << r.n << " in chunks of " << r.chunk);
        write_ramp(r.n, r.chunk);
        // The oldest position still held, which is also the number dropped: 1250 written gives
        // 250, and 3999 gives 2999 with the head at slot 999.
        int64_t k = r.n > CAP ? r.n - CAP : 0;
        EXPECT_EQ(S->ring_len, CAP);
        EXPECT_EQ(S->ring_head, k % CAP);
        EXPECT_EQ(S->dropped_samples, k);
        EXPECT_EQ(S->total_samples, r.n);
        EXPECT_EQ(S->total_samples, S->ring_len + S->dropped_samples);
        expect_holds(k, r.n);
    }
}

TEST_F(Ring, OneCallLargerThanTheRing)
{
    write_ramp(300, 300);
    std::vector<float> v = ramp(300, 2500);
    ASSERT_EQ(tarnovox_write(v.data(), 2500), 2500);
    /* 700 slots were free; the other 1800 samples each pushed one out */
    EXPECT_EQ(S->dropped_samples, 1800);
    EXPECT_EQ(S->ring_len, CAP);
    EXPECT_EQ(S->ring_head, 1800 % CAP);
    expect_holds(1800, 2800);
}

TEST_F(Ring, PartialFillKeepsHeadAtZero)
{
    write_ramp(400, 64);
    EXPECT_EQ(S->ring_len, 400);
    EXPECT_EQ(S->ring_head, 0);
    EXPECT_EQ(S->dropped_samples, 0);
}

TEST_F(Ring, ReadClampsToOldestHeld)
{
    write_ramp(2500, 100);  /* holds 1500..2500 */
    std::vector<float> out(2000, -1.0f);
    int64_t n = 0;
    // Positions 1000 to 1499 are gone, so the read starts at 1500 and yields 300 samples, not 800.
    int64_t first = ring_read(S, 1000, 1800, out.data(), &n);
    EXPECT_EQ(first, 1500);
    ASSERT_EQ(n, 300);
    for (int64_t i = 0; i < n; i++)
        ASSERT_EQ(out[(size_t)i], (float)(1500 + i));

    first = ring_read(S, 1990, 2500, out.data(), &n);
    EXPECT_EQ(first, 1990);
    ASSERT_EQ(n, 510);
    for (int64_t i = 0; i < n; i++)  /* crosses the end of the storage */
        ASSERT_EQ(out[(size_t)i], (float)(1990 + i));

    ring_read(S, 100, 1200, out.data(), &n);
    EXPECT_EQ(n, 0);  /* overwritten entirely */
}

TEST_F(Ring, LostCountsOnlyWhatTheLoopHadNotTaken)
{
    struct row {
        const char *what;
        int64_t first, taken, more;  /* write, the loop takes up to taken, write more */
        bool keeps_up;               /* the loop takes each chunk of more as it comes */
        int64_t lost, dropped;
    } rows[] = {
        {"caught up", 1000, 1000, 3000, true, 0, 3000},
        {"nothing taken", 0, 0, 4000, false, 3000, 3000},
        {"taken up to the overwrite", 1000, 600, 600, false, 0, 600},
        {"part of the overwrite unheard", 1000, 300, 600, false, 300, 600},
    };
    for (const row &r : rows) {
        end_fake_stream();
        fake_stream(CAP);
        S->lost_samples = 0;
        write_ramp(r.first, 100);
        S->processed_samples = r.taken;
        // Small writes let the loop's position move between them. In the last row positions 0 to
        // 599 are pushed out and 300 were taken, so 300 count as lost.
        for (int64_t done = 0; done < r.more; done += 100) {
            write_ramp(100, 100);
            if (r.keeps_up)
                S->processed_samples = S->total_samples;
        }
        EXPECT_EQ(S->lost_samples, r.lost) << r.what;
        EXPECT_EQ(S->dropped_samples, r.dropped) << r.what;
    }
    /* one call past the whole ring */
    end_fake_stream();
    fake_stream(CAP);
    S->lost_samples = 0;
    std::vector<float> big(2500, 0.5f);
    ASSERT_EQ(tarnovox_write(big.data(), 2500), 2500);
    EXPECT_EQ(S->lost_samples, 1500);
}

TEST_F(Ring, BadArgumentsChangeNothing)
{
    write_ramp(10, 10);
    float x = 0;
    struct row {
        const float *pcm;
        int32_t n;
    } rows[] = {{nullptr, 10}, {&x, 0}, {&x, -5}};
    for (const row &r : rows) {
        EXPECT_EQ(tarnovox_write(r.pcm, r.n), -1);
        EXPECT_STREQ(tarnovox_last_error(), "pcm is NULL or n_samples <= 0");
    }
    EXPECT_EQ(S->total_samples, 10);
    EXPECT_EQ(S->ring_len, 10);
}

TEST_F(Ring, SamplesBeyondFullScaleAreCountedAndStoredAsGiven)
{
    /* 16-bit values written as floats, and a gain too far: each sample
     * beyond -1..1 once; full scale itself, silence and non-finite values
     * are not clipping */
    float v[9] = {0.5f, 1.0f, -1.0f, 1.0001f, -2.0f, 32767.0f, NAN, INFINITY, 0.0f};
    EXPECT_EQ(count_clipped(v, 9), 3);
    EXPECT_EQ(tarnovox_write(v, 9), 9);
    EXPECT_EQ(S->clipped_samples, 3);
    EXPECT_EQ(S->ring[5], 32767.0f);  /* the gate and the decodes clamp their copies */
    EXPECT_EQ(tarnovox_write(v + 4, 2), 2);
    EXPECT_EQ(S->clipped_samples, 5);
}

TEST_F(Ring, NonFiniteSamplesAreStoredAsData)
{
    float v[3] = {NAN, INFINITY, -INFINITY};
    EXPECT_EQ(tarnovox_write(v, 3), 3);
    // NaN never equals itself, so EXPECT_EQ cannot check this slot.
    EXPECT_TRUE(std::isnan(S->ring[0]));
    EXPECT_EQ(S->ring[1], INFINITY);
}

}  // namespace
