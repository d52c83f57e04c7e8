/* The decode scheduler's rules, on a model whose pool already holds its
 * states (so no whisper.cpp state is made). */
#include "model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

class Scheduler : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(sched_init(&m_.sched, SLOTS), 0);
        // The states are addresses of plain ints: distinct, so two holders can be told apart, but
        // not to be used as real whisper states.
        for (int i = 0; i < SLOTS; i++)
            m_.sched.free_states[m_.sched.n_free++] = reinterpret_cast<whisper_state *>(&fake_[i]);
    }
    void TearDown() override { sched_destroy(&m_.sched, 0); }

    // Call this only while a slot is free: a final request waits for one, and with no other thread
    // to release it the test would hang.
    whisper_state *take(int final)
    {
        whisper_state *s = nullptr;
        EXPECT_EQ(sched_acquire(&m_, final, &s), SCHED_OK);
        return s;
    }

    static constexpr int SLOTS = 2;
    tarnovox_model m_ = {};
    int fake_[SLOTS] = {};
};

TEST_F(Scheduler, LiveDecodesTakeOnlyAFreeSlot)
{
    whisper_state *a = take(0), *b = take(1);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b) << "two decodes at once get two states";
    whisper_state *s = nullptr;
    EXPECT_EQ(sched_acquire(&m_, 0, &s), SCHED_BUSY) << "every slot taken";
    // Only the refused live request counts as a skip, not the two that got a slot.
    EXPECT_EQ(m_.sched.live_skips, 1);
    sched_release(&m_, a);
    EXPECT_EQ(sched_acquire(&m_, 0, &s), SCHED_OK);
    sched_release(&m_, s);
    sched_release(&m_, b);
    EXPECT_EQ(m_.sched.n_free, SLOTS);
    EXPECT_EQ(m_.sched.n_busy, 0);
}

TEST_F(Scheduler, WaitingFinalsGoFirstAndInOrder)
{
    // Both slots are held by finals 1 and 2, so the three threads below must queue as 3 to 5.
    whisper_state *a = take(1), *b = take(1);
    std::vector<int> order;
    std::mutex order_mu;
    std::atomic<int> got{0};
    std::vector<std::thread> finals;
    for (int k = 0; k < 3; k++) {
        finals.emplace_back([&, k] {
            whisper_state *s = nullptr;
            EXPECT_EQ(sched_acquire(&m_, 1, &s), SCHED_OK);
            {
                // Recorded before the release: with one slot going round, the next final cannot
                // get in first and swap the order.
                std::lock_guard<std::mutex> g(order_mu);
                order.push_back(k);
            }
            got++;
            sched_release(&m_, s);
        });
        /* each waits before the next comes */
        for (int i = 0; i < 200 && m_.sched.final_issued < 2 + k + 1; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(m_.sched.final_issued, 5);
    EXPECT_EQ(got, 0) << "no slot is free";
    // Only one slot is given back while b stays held, so the finals are served one at a time and
    // their order is certain.
    sched_release(&m_, a);
    whisper_state *s = nullptr;
    /* a live decode never jumps the waiting finals */
    for (int i = 0; i < 200 && got < 3; i++) {
        // The polling competes with the queue on purpose. A live request may win only once issued
        // and served are equal, and it returns the slot at once so that it holds up nobody.
        if (sched_acquire(&m_, 0, &s) == SCHED_OK) {
            EXPECT_EQ(m_.sched.final_issued, m_.sched.final_served) << "a final was waiting";
            sched_release(&m_, s);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (std::thread &t : finals)
        t.join();
    EXPECT_EQ(got, 3);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    sched_release(&m_, b);
    EXPECT_EQ(m_.sched.n_busy, 0);
}

}  // namespace
