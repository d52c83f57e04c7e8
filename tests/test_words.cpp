/* A result's words: tokens joined into words, and the words of a changed
 * text matched back to them. */
#include "words.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct token {
    const char *piece;
    int64_t t0, t1;
    float p;
};

/* The decoder's words of tokens, a segment break before each null piece. */
heard_words *heard_of(const std::vector<token> &tokens)
{
    // The one static object is cleared and refilled on each call, so the pointer stays good after
    // the return but a second call overwrites the words of the first.
    static heard_words h;
    heard_clear(&h);
    for (const token &t : tokens) {
        if (!t.piece)
            heard_break(&h);
        else
            heard_add(&h, t.piece, t.t0, t.t1, t.p);
    }
    return &h;
}

std::string word_text(const char *text, const word_span &w)
{
    return std::string(text + w.at, w.len);
}

TEST(Words, TokensJoinIntoWordsAtSpacesAndSegmentBreaks)
{
    // A leading space starts a word, so "," joins " so" and "icans" joins " Amer". "ask" has no
    // space and becomes a word of its own only through the break before it.
    heard_words *h = heard_of({{" And", 0, 20, 0.5f},
                               {" so", 20, 40, 1.0f},
                               {",", 40, 40, 0.5f},
                               {" Amer", 50, 70, 0.8f},
                               {"icans", 70, 90, 0.6f},
                               {nullptr, 0, 0, 0},
                               {"ask", 300, 350, 0.9f}});
    ASSERT_EQ(h->n, 4);
    const char *want[] = {"And", "so,", "Americans", "ask"};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(word_text(h->text, h->w[i]), want[i]);
    EXPECT_EQ(h->w[1].n_tokens, 2);
    // The mean of the two tokens' values: (1.0 + 0.5) / 2.
    EXPECT_FLOAT_EQ(word_p(&h->w[1]), 0.75f);
    // A joined word runs from its first token's start, 50, to its last token's end, 90.
    EXPECT_EQ(h->w[2].t0_ms, 50);
    EXPECT_EQ(h->w[2].t1_ms, 90);
}

/* The text's words keep the times of the heard words they came from when
 * the repeat guard, the echo cut or the cleaning changed the text; the
 * words not heard as such share the time between their neighbours. */
TEST(Words, TextWordsFindTheirHeardWords)
{
    // "ask not" is heard twice, from 100 and from 300, so the expected starts show which copy a
    // word was matched to.
    std::vector<token> tokens = {{" ask", 100, 200, 0.9f}, {" not", 200, 300, 0.8f},
                                 {" ask", 300, 400, 0.7f}, {" not", 400, 500, 0.6f},
                                 {" what", 500, 600, 0.5f}, {" your", 600, 700, 0.4f},
                                 {" Country", 700, 900, 0.3f}, {"?", 900, 900, 0.3f}};
    struct row {
        const char *what, *text;
        // When one copy is gone, the words left take the earlier times, 100 and 200. "our" was not
        // heard and fills the gap from the end of "what" at 600 to the start of "Country" at 700.
        std::vector<int64_t> t0;  /* each word's start */
    } rows[] = {
        {"as heard", "ask not ask not what your Country?", {100, 200, 300, 400, 500, 600, 700}},
        {"the first copy cut", "ask not what your Country?", {100, 200, 500, 600, 700}},
        {"case and punctuation changed", "Ask not, what your country.", {100, 200, 500, 600, 700}},
        {"a word never heard", "ask not what our Country?", {100, 200, 500, 600, 700}},
        {"no word heard", "hello there", {0, 500}},
    };
    heard_words *h = heard_of(tokens);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        word_span out[WORDS_CAP];
        float p = -1;
        int n = match_words(r.text, strlen(r.text), h, 0, 1000, 0.25f, out, WORDS_CAP, &p);
        // Fatal on a mismatch, as the loop below indexes r.t0 with the same count.
        ASSERT_EQ(n, (int)r.t0.size());
        std::string joined;
        for (int i = 0; i < n; i++) {
            joined += (i ? " " : "") + word_text(r.text, out[i]);
            EXPECT_EQ(out[i].t0_ms, r.t0[i]) << word_text(r.text, out[i]);
            EXPECT_LE(out[i].t0_ms, out[i].t1_ms);
            if (i > 0) {
                EXPECT_GE(out[i].t0_ms, out[i - 1].t1_ms);
            }
            EXPECT_GE(word_p(&out[i]), 0.0f);
            EXPECT_LE(word_p(&out[i]), 1.0f);
        }
        EXPECT_EQ(joined, r.text) << "the words make up the text";
        if (std::string(r.what) == "no word heard") {
            EXPECT_FLOAT_EQ(p, 0.25f);
            // Both words have five letters, so 0 to 1000 splits evenly at 500.
            EXPECT_EQ(out[1].t1_ms, 1000) << "the text's times shared by length";
        }
    }
}

TEST(Words, TimesStayInsideTheSegmentAndTheRoomTakesTheRest)
{
    heard_words *h = heard_of({{" early", -50, 30, 1.0f},
                               {" overlap", 20, 60, 1.0f},
                               {" late", 90, 400, 1.0f}});
    const char text[] = "early overlap late";
    // Room for two of three words: the last span stretches over the rest of the text.
    word_span out[2];
    int n = match_words(text, strlen(text), h, 0, 100, 0.5f, out, 2, nullptr);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(word_text(text, out[1]), "overlap late") << "the last word of the room";
    EXPECT_EQ(out[0].t0_ms, 0);
    // "overlap" was heard from 20, before "early" ended at 30, so its start moves up to that end.
    EXPECT_EQ(out[1].t0_ms, out[0].t1_ms);
    EXPECT_LE(out[1].t1_ms, 100);

    word_span w[3] = {};
    for (int i = 0; i < 3; i++) {
        w[i].t0_ms = 500 - 100 * i;
        w[i].t1_ms = 550 - 100 * i;
    }
    // The spans run backwards: 500-550, 400-450, 300-350. The first is cut to 500-520; the last
    // lies before its predecessor's end and collapses to an empty span at 520.
    clamp_word_times(w, 3, 380, 520);
    EXPECT_EQ(w[0].t0_ms, 500);
    EXPECT_EQ(w[0].t1_ms, 520);
    EXPECT_EQ(w[2].t0_ms, 520);
    EXPECT_EQ(w[2].t1_ms, 520);
}

/* Words as text and times, for the time tables: "word@t0-t1 ...". */
struct timed {
    std::string text;
    std::vector<word_span> w;
};

timed timed_of(const char *words)
{
    timed t;
    const char *p = words;
    while (*p) {
        while (*p == ' ')
            p++;
        if (!*p)
            break;
        const char *at = strchr(p, '@');
        std::string word(p, at);
        long long a = 0, b = 0;
        int used = 0;
        sscanf(at + 1, "%lld-%lld%n", &a, &b, &used);
        if (!t.text.empty())
            t.text += ' ';
        word_span w = {};
        w.at = (uint16_t)t.text.size();
        w.len = (uint16_t)word.size();
        w.t0_ms = a;
        w.t1_ms = b;
        t.text += word;
        t.w.push_back(w);
        p = at + 1 + used;
    }
    return t;
}

std::string times_of(const timed &t)
{
    std::string s;
    for (const word_span &w : t.w)
        s += (s.empty() ? "" : " ") + word_text(t.text.c_str(), w) + "@" +
             std::to_string(w.t0_ms) + "-" + std::to_string(w.t1_ms);
    return s;
}

TEST(Words, CollapsedTimesAtTheEndAreSpread)
{
    struct row {
        const char *in;
        int64_t end_ms;
        const char *want;
    } rows[] = {
        /* jfk.wav's last phrase on tiny.en: four words at one instant; they
         * and the four before them share the stretch by their lengths */
        {"ask@8192-9000 what@9000-9772 you@9772-10352 can@10492-10712 do@10712-10712 "
         "for@10712-10712 your@10712-10712 country@10712-10712",
         10720,
         "ask@8192-8453 what@8453-8802 you@8802-9063 can@9063-9325 do@9325-9499 "
         "for@9499-9761 your@9761-10109 country@10109-10720"},
        /* the whole text collapsed: it takes the time up to end_ms */
        {"yes@500-500 sir@500-500", 900, "yes@500-700 sir@700-900"},
        /* one word at the end with no duration is a short word, not a run */
        {"go@0-300 on@300-300", 300, "go@0-300 on@300-300"},
        /* ordinary times stay */
        {"one@0-200 two@200-400 three@400-700", 700, "one@0-200 two@200-400 three@400-700"},
        /* no room: less than a step a word */
        {"a@100-100 b@100-100 c@100-100", 120, "a@100-100 b@100-100 c@100-100"},
        /* collapsed words in the middle are not the end's */
        {"a@0-0 b@0-0 c@0-400", 400, "a@0-0 b@0-0 c@0-400"},
    };
    for (const row &r : rows) {
        timed t = timed_of(r.in);
        spread_collapsed_end(t.w.data(), (int)t.w.size(), r.end_ms);
        EXPECT_EQ(times_of(t), r.want) << r.in;
    }
}

TEST(Words, ASecondCopyIsInventedWhenItHasNoAudio)
{
    struct row {
        const char *in;
        int first, copy;
        int64_t audio_ms;
        bool invented;
    } rows[] = {
        /* the copy's words all at the utterance's end */
        {"to@0-400 be@400-800 cold@800-1400 hearted@1400-2000 to@2000-2000 be@2000-2000 "
         "cold@2000-2000 hearted@2000-2000",
         0, 4, 2100, true},
        /* a speaker saying it again takes about as long */
        {"I@0-300 said@300-700 no@700-1200 way@1200-1700 I@1900-2200 said@2200-2600 "
         "no@2600-3100 way@3100-3600",
         0, 4, 3700, false},
        /* more than six words a second of audio */
        {"go@0-100 to@100-200 the@200-300 shop@300-400 go@400-500 to@500-600 the@600-700 "
         "shop@700-800",
         0, 4, 1000, true},
        /* a copy said a little faster is still speech */
        {"a@0-500 b@500-1000 c@1000-1500 d@1500-2000 a@2000-2300 b@2300-2600 c@2600-2900 "
         "d@2900-3200",
         0, 4, 3300, false},
    };
    for (const row &r : rows) {
        timed t = timed_of(r.in);
        EXPECT_EQ(copy_is_invented(t.w.data(), (int)t.w.size(), r.first, r.copy, r.audio_ms) != 0,
                  r.invented)
            << r.in;
    }
}

}  // namespace
