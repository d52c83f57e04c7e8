/* Where a final may end while the speech goes on: at a sentence's end
 * that two live decodes agree on. */
#include "agreement.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

/* Words of text, one after another, each given its [t0, t1) in ms. */
std::vector<word_span> spans(const char *text, const std::vector<std::pair<int64_t, int64_t>> &t)
{
    std::vector<word_span> w;
    size_t at = 0, len = strlen(text);
    for (size_t i = 0; i < t.size() && at < len; i++) {
        size_t end = at;
        while (end < len && text[end] != ' ')
            end++;
        word_span s{};
        s.at = (uint16_t)at;
        s.len = (uint16_t)(end - at);
        s.t0_ms = t[i].first;
        s.t1_ms = t[i].second;
        w.push_back(s);
        at = end + 1;
    }
    return w;
}

TEST(Agreement, WordsSaidInARowSomewhereBefore)
{
    const char *text = "She opened the Window. It rained";
    std::vector<word_span> w = spans(text, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}});
    struct row {
        const char *prev;
        int first, last;
        bool said;
    } rows[] = {
        {"she opened the window, and", 2, 3, true},  /* case and punctuation aside */
        {"And then she opened the window", 2, 3, true},
        {"she opened a window", 2, 3, false},
        {"the", 2, 3, false},                        /* prev ends inside the run */
        {"", 0, 0, false},
        {"the the window", 2, 3, true},              /* a false start before the match */
        {"It rained", 4, 5, true},
        {"It rain", 4, 5, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.prev);
        EXPECT_EQ(said_in(r.prev, strlen(r.prev), text, w.data(), r.first, r.last) != 0,
                  r.said);
    }
    /* bytes past ASCII are compared as they are, not folded */
    const char *cafe = "au Café";
    std::vector<word_span> c = spans(cafe, {{0, 1}, {1, 2}});
    EXPECT_TRUE(said_in("AU CAFé", strlen("AU CAFé"), cafe, c.data(), 0, 1));
    EXPECT_FALSE(said_in("au CAFÉ", strlen("au CAFÉ"), cafe, c.data(), 0, 1));
}

TEST(Agreement, CommitsAtTheLastAgreedSentenceEndThatIsOldEnough)
{
    /* an utterance from 0 ms: two sentences and the start of a third */
    const char *text = "She opened the window. It was raining, so she waited for the bus.";
    const std::vector<std::pair<int64_t, int64_t>> times = {
        {0, 300},     {300, 700},   {700, 900},   {900, 1400},  {1550, 1700},
        {1700, 1900}, {1900, 2400}, {2400, 2600}, {2600, 2800}, {2800, 3300},
        {3300, 3500}, {3500, 3700}, {3700, 4100}};
    std::vector<word_span> w = spans(text, times);
    int n = (int)w.size();
    const char *both = "she opened the window, it was raining so she waited for the bus";
    struct row {
        const char *prev;
        int64_t newest, lag;
        int want;  /* the last word committed, -1: none */
        const char *why;
    } rows[] = {
        {both, 2400, 1000, 3, "the first sentence ended 1 s before the newest audio"},
        {both, 2300, 1000, -1, "it ended less than the lag before"},
        {"she opened the", 2400, 1000, -1, "the decode before did not say its last word"},
        {"he shut the window", 2400, 1000, 3, "words before the last two may differ"},
        {both, 3400, 1000, 3, "a sentence's end, not the comma under 3 s"},
        {both, 5200, 1000, 12, "the second sentence's end"},
        {"she opened the window it was raining so she", 5200, 1000, 3,
         "the second end not said before"},
        {both, 2400, 2000, -1, "a longer lag"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        EXPECT_EQ(agreed_commit(text, w.data(), n, r.prev, strlen(r.prev), 0, r.newest, r.lag),
                  r.want);
    }
    /* the comma 3 s into an utterance that began 600 ms before the text */
    EXPECT_EQ(agreed_commit(text, w.data(), n, both, strlen(both), -600, 3400, 1000), 6);
    EXPECT_EQ(agreed_commit(text, w.data(), n, both, strlen(both), 0, 3400, 1000), 3);
}

TEST(Agreement, NoCommitWhereTheDecoderLostTheWordTimes)
{
    /* "everyone" over 2.9 s and the words after it at one instant: the
     * decoder's alignment failed there */
    const char *text = "So everyone waited. On the cold platform.";
    std::vector<word_span> bad = spans(
        text, {{0, 600}, {600, 3500}, {3500, 3800}, {3800, 3900}, {3900, 3900}, {3900, 3900},
               {3900, 3900}});
    EXPECT_EQ(agreed_commit(text, bad.data(), (int)bad.size(), text, strlen(text), 0, 6000, 600),
              -1);
    /* the same words timed as spoken */
    std::vector<word_span> good = spans(
        text, {{0, 300}, {300, 800}, {800, 1300}, {1400, 1500}, {1500, 1600}, {1600, 1900},
               {1900, 2500}});
    EXPECT_EQ(
        agreed_commit(text, good.data(), (int)good.size(), text, strlen(text), 0, 6000, 600), 6);
    /* a commit holds at least AGREED_MIN_MS: "Yes." alone does not end one */
    const char *yes = "Yes. And then we walked";
    std::vector<word_span> y =
        spans(yes, {{0, 300}, {400, 700}, {700, 1100}, {1100, 1500}, {1500, 1900}});
    EXPECT_EQ(agreed_commit(yes, y.data(), (int)y.size(), yes, strlen(yes), 0, 3000, 600), -1);
}

}  // namespace
