#include "internal.h"
#include "tarnovox.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

std::string read_text()
{
    char *t = tarnovox_read();
    // A null document becomes visible text, so a failed read shows up in the comparison instead of
    // crashing std::string. The copy is complete before the library's string is freed.
    std::string s = t ? t : "(null)";
    tarnovox_free_string(t);
    return s;
}

void push(int32_t id, int64_t t0, int64_t t1, const char *text, int32_t lat, int32_t final)
{
    pthread_mutex_lock(&S->mu);
    pend_push(S, id, t0, t1, text, lat, final);
    pthread_mutex_unlock(&S->mu);
}

/* An allocator that fails from the n-th call on while armed. */
int allocations_left = -1;
void *failing_alloc(void *ptr, size_t size)
{
    // At zero the count stays where it is, so every later call fails too until the hook is
    // removed. With 2 left, two calls succeed and the third returns null. A negative count never
    // fails.
    if (allocations_left == 0)
        return nullptr;
    if (allocations_left > 0)
        allocations_left--;
    return realloc(ptr, size);
}

// Arms failing_alloc for the life of a scope; after is how many calls still succeed. The
// destructor removes the hook, so the block has to close before a read that is meant to work. Hook
// and count are global: a nested one would disarm the outer when it ends.
struct failing_allocations {
    explicit failing_allocations(int after)
    {
        allocations_left = after;
        tarnovox_alloc_hook = failing_alloc;
    }
    ~failing_allocations()
    {
        tarnovox_alloc_hook = nullptr;
        allocations_left = -1;
    }
};

/* The elapsed time is the only member that depends on the clock. */
std::string with_elapsed(const std::string &doc, long long *elapsed)
{
    std::smatch m;
    std::regex re("\"elapsed_ms\":(-?[0-9]+)");
    // Without the member, *elapsed keeps the caller's value; a caller that starts it at -1 then
    // fails its lower bound.
    if (!std::regex_search(doc, m, re))
        return doc;
    *elapsed = std::stoll(m[1]);
    return std::regex_replace(doc, re, "\"elapsed_ms\":E");
}

// Reading with no stream gives an error document, and the same message becomes the last error. The
// empty error expected first holds only while nothing in this process has set one, so this test
// must run ahead of any that does.
TEST(ErrorDocument, BeforeAnyStart)
{
    EXPECT_STREQ(tarnovox_last_error(), "");
    const std::string want =
        "{\"error\":\"no stream running \xE2\x80\x94 call tarnovox_start first\"}";
    // 10 bytes of JSON before the message, 47 of message and 2 after it; the dash alone takes
    // three bytes in UTF-8.
    ASSERT_EQ(want.size(), 59u);
    EXPECT_EQ(read_text(), want);
    EXPECT_STREQ(tarnovox_last_error(), "no stream running \xE2\x80\x94 call tarnovox_start first");
    EXPECT_EQ(strlen(tarnovox_last_error()), 47u);
    EXPECT_EQ(read_text(), want);
}

class Document : public testing::Test {
protected:
    void SetUp() override { fake_stream(16000); }
    void TearDown() override { end_fake_stream(); }
};

TEST_F(Document, FreshStreamWithSileroGate)
{
    S->cfg.gate = TARNOVOX_GATE_SILERO;
    S->t_start_us = now_us() - 250000;
    long long elapsed = -1;
    std::string doc = with_elapsed(read_text(), &elapsed);
    /* the keys every host knows first, in their order, the library's own
     * after them */
    EXPECT_EQ(doc,
              "{\"count\":0,\"segments\":[],\"stats\":{\"steps\":0,\"decodes\":0,"
              "\"vad_skips\":0,\"final_segments\":0,\"dropped_samples\":0,"
              "\"step_ms\":500,"
              "\"max_utterance_ms\":5000,\"audio_ms\":0,\"processed_ms\":0,\"elapsed_ms\":E,"
              "\"next_id\":1,\"committed_t1_ms\":0,\"live\":false,\"live_id\":0,"
              "\"gate\":\"silero\",\"lat_avg_ms\":0,\"lat_max_ms\":0,\"lat_samples\":0,"
              "\"lost_samples\":0,\"endpoint_ms\":0,\"final_reuses\":0,\"pause_splits\":0,"
              "\"forced_splits\":0,\"live_skips\":0,\"lost_results\":0,\"gate_note\":\"\","
              "\"careful_decodes\":0,\"decode_ms\":0,\"short_redecodes\":0,"
              "\"clipped_samples\":0,\"agreed_commits\":0,\"live_decodes\":0,\"live_decode_ms\":0,"
              "\"live_window_ms\":0,\"final_decodes\":0,\"final_decode_ms\":0,"
              "\"final_window_ms\":0}}");
    EXPECT_GE(elapsed, 250);
    EXPECT_LT(elapsed, 1250);
}

TEST_F(Document, SegmentObjectAndDrain)
{
    push(1, 480, 2000, "hello world", 310, 1);
    std::string doc = read_text();
    EXPECT_NE(doc.find("{\"count\":1,\"segments\":[{\"id\":1,\"t0_ms\":480,\"t1_ms\":2000,"
                       "\"text\":\"hello world\",\"latency_ms\":310,\"final\":true}],"),
              std::string::npos)
        << doc;
    EXPECT_EQ(S->n_pend, 0);
    EXPECT_NE(read_text().find("{\"count\":0,\"segments\":[],"), std::string::npos);
}

/* result_detail's keys follow the segment's own; the words' texts are
 * repaired as the text is, their times kept inside the segment, the
 * probabilities rounded. */
TEST_F(Document, DetailFollowsTheSegmentsKeys)
{
    // Bytes 0 to 4 are "ask " and the bad byte, 5 is a space, 6 to 9 are "not,". Word offsets
    // count these raw bytes, not the repaired text, where the bad byte has grown to three.
    const char text[] = "ask \xFF not,";
    word_span words[2] = {};
    words[0].at = 0;
    words[0].len = 5;  /* "ask \xFF" as one word: a repaired byte inside it */
    words[0].t0_ms = 100;  /* before the segment */
    words[0].t1_ms = 700;
    words[0].n_tokens = 3;
    words[0].p_sum = 2.0f;
    words[1].at = 6;
    words[1].len = 4;
    words[1].t0_ms = 600;  /* before the first one ends */
    words[1].t1_ms = 2500; /* after the segment */
    // n_tokens stays 0 here, and the probability still comes out as 0.25 rather than a division by
    // zero. The first word gives 2.0 / 3 = 0.667.
    words[1].p_sum = 0.25f;
    result_detail d = {"de", 0.87654f, words, 2};
    pthread_mutex_lock(&S->mu);
    pend_push_detail(S, 4, 480, 2000, text, 310, 1, &d);
    pthread_mutex_unlock(&S->mu);
    std::string doc = read_text();
    EXPECT_NE(doc.find("{\"id\":4,\"t0_ms\":480,\"t1_ms\":2000,\"text\":\"ask \xEF\xBF\xBD not,\","
                       "\"latency_ms\":310,\"final\":true,\"language\":\"de\",\"p\":0.877,"
                       "\"words\":[{\"text\":\"ask \xEF\xBF\xBD\",\"t0_ms\":480,\"t1_ms\":700,\"p\":0.667},"
                       "{\"text\":\"not,\",\"t0_ms\":700,\"t1_ms\":2000,\"p\":0.25}]}"),
              std::string::npos)
        << doc;
}

TEST_F(Document, StatsArithmetic)
{
    // All divisions drop the remainder: 7 / 2 gives 3, 999 / 2 gives 499, and at 16 samples per ms
    // 100 samples give 6 ms and 95 give 5. A gate value of 7 is reported as "off".
    S->lat_sum_ms = 7;
    S->lat_samples = 2;
    S->decode_ms_sum = 999;
    S->decode_count = 2;
    S->total_samples = 100;
    S->processed_samples = 95;
    S->cfg.gate = 7;
    S->u.active = 1;
    S->u.id = 3;
    std::string doc = read_text();
    for (const char *m : {"\"lat_avg_ms\":3", "\"lat_samples\":2,\"decode_avg_ms\":499,\"lost_samples\"", "\"audio_ms\":6,",
                          "\"processed_ms\":5,", "\"live\":true,\"live_id\":3,",
                          "\"gate\":\"off\""})
        EXPECT_NE(doc.find(m), std::string::npos) << m << " in " << doc;
    // u.id is still 3, but live_id must read 0 once the utterance is closed. With no decodes
    // counted the average is left out altogether, not written as 0.
    S->u.active = 0;
    S->decode_count = 0;
    doc = read_text();
    EXPECT_EQ(doc.find("decode_avg_ms"), std::string::npos);
    EXPECT_NE(doc.find("\"live\":false,\"live_id\":0,"), std::string::npos);
}

TEST_F(Document, TextEscaping)
{
    push(1, 0, 10, "q\"b\\s/\xC3\xA9\x01\x0B\t\n\r\b\f", 0, 0);
    std::string doc = read_text();
    EXPECT_NE(doc.find("\"text\":\"q\\\"b\\\\s/\xC3\xA9\\u0001\\u000B\\t\\n\\r\\b\\f\""),
              std::string::npos)
        << doc;
}

TEST_F(Document, IllFormedUtf8NeverCostsTheRead)
{
    push(1, 0, 10, "before", 0, 0);
    // A sequence cut off at the end of the text is dropped, while a bad byte in the middle is
    // replaced by U+FFFD. Neither may cost the other entries their place in the document.
    push(1, 0, 20, "cut \xE2\x82", 0, 1);
    push(2, 30, 40, "bad \xFF byte", 0, 1);
    std::string doc = read_text();
    EXPECT_NE(doc.find("\"count\":3"), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"text\":\"before\""), std::string::npos);
    EXPECT_NE(doc.find("\"text\":\"cut \""), std::string::npos);
    EXPECT_NE(doc.find("\"text\":\"bad \xEF\xBF\xBD byte\""), std::string::npos);
    EXPECT_EQ(S->n_pend, 0);
}

TEST_F(Document, PendingListGrowsByDoublingAndKeepsCapacity)
{
    EXPECT_EQ(S->pend_cap, 0);
    for (int i = 0; i < 32; i++)
        push(1, i, i + 1, "x", 0, 0);
    EXPECT_EQ(S->pend_cap, 32);
    push(1, 32, 33, "x", 0, 0);
    EXPECT_EQ(S->pend_cap, 64);
    for (int i = 33; i < 40; i++)
        push(1, i, i + 1, "x", 0, 0);
    std::string doc = read_text();
    EXPECT_NE(doc.find("\"count\":40,"), std::string::npos);
    size_t pos = 0;
    for (int i = 0; i < 40; i++) {  /* every entry, in push order */
        // The closing comma keeps 3 from matching 33, and searching on from the last match makes
        // the order count as well as the presence.
        std::string want = "\"t0_ms\":" + std::to_string(i) + ",";
        pos = doc.find(want, pos);
        ASSERT_NE(pos, std::string::npos) << want;
    }
    // The read emptied the list but kept its room, so 64 more pushes fit and only the 65th doubles
    // it.
    EXPECT_EQ(S->pend_cap, 64);
    for (int i = 0; i < 64; i++)
        push(1, i, i + 1, "x", 0, 0);
    EXPECT_EQ(S->pend_cap, 64);
    push(1, 0, 1, "x", 0, 0);
    EXPECT_EQ(S->pend_cap, 128);
}

TEST_F(Document, OutOfMemoryLosesNoResult)
{
    push(1, 0, 100, "first", 5, 0);  /* the list has room from here on */
    {
        /* the text's copy fails: the entry stays, without its text */
        failing_allocations fail(0);
        push(1, 0, 900, "final words", 5, 1);
    }
    ASSERT_EQ(S->n_pend, 2);
    EXPECT_STREQ(S->pend[1].text, "");
    EXPECT_EQ(S->pend[1].final, 1);
    EXPECT_EQ(S->pend[1].t1_ms, 900);
    EXPECT_EQ(S->lost_results, 1);
    {
        /* a document that cannot be written leaves the list for the next read */
        failing_allocations fail(0);
        EXPECT_EQ(tarnovox_read(), nullptr);
        EXPECT_EQ(S->n_pend, 2);
    }
    // Both guards are gone by now, so this read succeeds and delivers what the failed one left,
    // including the final whose text was lost but whose times survived.
    std::string doc = read_text();
    EXPECT_NE(doc.find("\"text\":\"first\""), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"t1_ms\":900,\"text\":\"\""), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"lost_results\":1"), std::string::npos) << doc;
    EXPECT_EQ(S->n_pend, 0);
}

TEST_F(Document, LatencyStatisticsAndFinalCount)
{
    // A latency of -1 means none was measured and stays out of the statistics, whereas 0 counts as
    // a sample. The later pushes bring the sum to 0 + 40 + 40 + 25 = 105 over 4 samples.
    push(1, 0, 1, nullptr, -1, 0);
    EXPECT_EQ(S->lat_samples, 0);
    EXPECT_STREQ(S->pend[0].text, "");
    push(1, 0, 1, "a", 0, 0);
    EXPECT_EQ(S->lat_samples, 1);
    EXPECT_EQ(S->lat_sum_ms, 0);
    push(1, 0, 1, "b", 40, 1);
    push(1, 0, 1, "c", 40, 1);
    push(1, 0, 1, "d", 25, 0);
    EXPECT_EQ(S->lat_samples, 4);
    EXPECT_EQ(S->lat_sum_ms, 105);
    EXPECT_EQ(S->lat_max_ms, 40);
    EXPECT_EQ(S->final_segments, 2);
}

}  // namespace
