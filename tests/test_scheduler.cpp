/* The decode scheduler's rules, on a model whose pool already holds its
 * states (so no whisper.cpp state is made); and what the pool gives back,
 * on the real model. */
#include "model.h"
#include "support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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

/* The pool of a real model: states are made by whisper.cpp and freed by
 * it, so what the pool gives back is checked on states that exist. */
class StatePool : public testing::Test {
protected:
    void SetUp() override
    {
        std::string path = recognizer_path();
        REQUIRE_FILE(path);
        tarnovox_error err;
        m_ = model_load(path.c_str(), nullptr, SLOTS, 1, 1, &err);
        ASSERT_NE(m_, nullptr) << err.text;
        ASSERT_EQ(states(), 1) << "the load makes the first state";
    }
    void TearDown() override { model_release(m_); }

    int32_t states()
    {
        tarnovox_model_stats st = {};
        st.size = sizeof st;
        EXPECT_EQ(tarnovox_model_get_stats(m_, &st), TARNOVOX_OK);
        return st.states;
    }

    /* n states at once, the first from the pool and the rest made. */
    std::vector<whisper_state *> take(int n)
    {
        std::vector<whisper_state *> got;
        for (int i = 0; i < n; i++) {
            whisper_state *s = nullptr;
            EXPECT_EQ(sched_acquire(m_, 1, &s), SCHED_OK);
            got.push_back(s);
        }
        return got;
    }

    /* Makes the free state at the stack's index i look idle for `us` more. */
    void age(int32_t i, int64_t us) { m_->sched.idle_since[i] -= us; }

    std::vector<whisper_state *> free_list()
    {
        return std::vector<whisper_state *>(m_->sched.free_states,
                                            m_->sched.free_states + m_->sched.n_free);
    }

    static constexpr int SLOTS = 4;
    static constexpr int64_t HOUR_US = 3600LL * 1000 * 1000;
    tarnovox_model *m_ = nullptr;
};

TEST_F(StatePool, StatesIdleLongerThanTheLimitGoOldestFirstDownToTheFirst)
{
    m_->sched.idle_us = HOUR_US;
    std::vector<whisper_state *> s = take(SLOTS);
    ASSERT_EQ(states(), SLOTS);
    for (whisper_state *st : s)
        sched_release(m_, st);
    EXPECT_EQ(states(), SLOTS) << "none has idled an hour";
    /* the two that came back first have idled two hours */
    age(0, 2 * HOUR_US);
    age(1, 2 * HOUR_US);
    std::vector<whisper_state *> top = take(1);
    EXPECT_EQ(top[0], s[3]) << "the most recently used state is handed out first";
    sched_release(m_, top[0]);
    EXPECT_EQ(states(), 2) << "the end of a decode frees the states idle past the limit";
    EXPECT_EQ(free_list(), (std::vector<whisper_state *>{s[2], s[3]}));

    /* with no limit at all, every idle state but one goes */
    m_->sched.idle_us = 0;
    top = take(1);
    sched_release(m_, top[0]);
    EXPECT_EQ(states(), 1);
    EXPECT_EQ(free_list(), (std::vector<whisper_state *>{s[3]}));
    /* and the one kept serves the next decode without a new one */
    whisper_state *again = nullptr;
    ASSERT_EQ(sched_acquire(m_, 0, &again), SCHED_OK);
    EXPECT_EQ(again, s[3]);
    sched_release(m_, again);
    EXPECT_EQ(states(), 1);
}

TEST_F(StatePool, BusyStatesAreNeverFreedAndCountTowardsTheOneKept)
{
    m_->sched.idle_us = 0;
    std::vector<whisper_state *> s = take(3);
    sched_release(m_, s[0]);
    EXPECT_EQ(states(), 2) << "two still decode: the idle one is beyond the one kept";
    EXPECT_EQ(m_->sched.n_busy, 2);
    sched_release(m_, s[1]);
    EXPECT_EQ(states(), 1);
    EXPECT_EQ(m_->sched.n_busy, 1);
    sched_release(m_, s[2]);
    EXPECT_EQ(states(), 1) << "the last one back is the one kept";
    EXPECT_EQ(free_list(), (std::vector<whisper_state *>{s[2]}));
}

TEST_F(StatePool, TheLastStreamToGoCutsThePoolToTheFirstState)
{
    m_->sched.idle_us = HOUR_US;
    model_retain(m_);  /* what a stream holds of the model */
    model_retain(m_);
    sched_stream_opened(m_);
    sched_stream_opened(m_);
    for (whisper_state *st : take(3))
        sched_release(m_, st);
    ASSERT_EQ(states(), 3);
    sched_stream_closed(m_);
    model_release(m_);
    EXPECT_EQ(states(), 3) << "a stream is left";
    sched_stream_closed(m_);
    EXPECT_EQ(states(), 1);
    model_release(m_);

    /* a stream after the cut has every slot again */
    model_retain(m_);
    sched_stream_opened(m_);
    std::vector<whisper_state *> s = take(SLOTS);
    EXPECT_EQ(states(), SLOTS);
    for (whisper_state *st : s)
        sched_release(m_, st);
    sched_stream_closed(m_);
    EXPECT_EQ(states(), 1);
    model_release(m_);
}

/* whisper.cpp's memory that a fork copied is never freed in the child
 * (model.cpp): its idle states stay, however long they have idled. */
TEST_F(StatePool, AForkedChildFreesNoState)
{
    std::vector<whisper_state *> s = take(3);
    for (whisper_state *st : s)
        sched_release(m_, st);
    ASSERT_EQ(states(), 3);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        m_->sched.idle_us = 0;
        age(0, 2 * HOUR_US);
        std::vector<whisper_state *> top = take(1);
        sched_release(m_, top[0]);
        model_retain(m_);
        sched_stream_opened(m_);
        sched_stream_closed(m_);
        _exit(states() == 3 ? 0 : 10 + states());
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child was left with " << WEXITSTATUS(status) - 10
                                      << " states";
}

}  // namespace
