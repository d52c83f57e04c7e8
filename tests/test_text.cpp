#include "stream.h"
#include "text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A single bad byte can grow into a three-byte replacement character, hence three times the input
// plus the terminator: "\xFF\xFE" needs 6 + 1 bytes. The returned length then trims the buffer.
std::string repaired(const std::string &in)
{
    std::string out(3 * in.size() + 1, '\0');
    out.resize(utf8_repair(in.c_str(), &out[0]));
    return out;
}

// U+FFFD, the replacement character, in UTF-8.
const std::string FFFD = "\xEF\xBF\xBD";

// A well-formed beginning of a character counts as one fragment, so E2 82 before a space gives one
// replacement. 80 may not follow E0, nor A0 follow ED, so there each byte is replaced by itself.
TEST(Utf8Repair, KeepsValidAndMendsInvalid)
{
    struct row {
        std::string in, want;
    } rows[] = {
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        /* cut inside a character at the end: the fragment goes */
        {"caf\xC3", "caf"},
        {"euro \xE2\x82", "euro "},
        {"smile \xF0\x9F\x98", "smile "},
        /* a fragment inside the text becomes one replacement character */
        {"a\xE2\x82 b", "a" + FFFD + " b"},
        {"a\x80z", "a" + FFFD + "z"},
        {"\xFF\xFE", FFFD + FFFD},
        /* overlong forms, surrogates and code points past U+10FFFF */
        {"\xC0\xAF", FFFD + FFFD},
        {"\xE0\x80\xAF", FFFD + FFFD + FFFD},
        {"\xED\xA0\x80", FFFD + FFFD + FFFD},
        {"\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},
        /* a stray continuation byte at the end is not an unfinished character */
        {"ok\x80", "ok" + FFFD},
        {"", ""},
    };
    for (const row &r : rows)
        EXPECT_EQ(repaired(r.in), r.want) << testing::PrintToString(r.in);
}

// Null still yields an allocated string, which the caller must release with free.
TEST(Utf8Repair, CopyOfNullIsEmpty)
{
    char *c = utf8_repaired_copy(nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c, "");
    free(c);
}

// A letter or digit outside brackets or asterisks keeps a segment: " a [b]" stays for its "a",
// while a lone note such as "(music)" or bare punctuation goes. The accented letter shows that
// bytes beyond ASCII count as text.
TEST(Segments, WhichAreKept)
{
    struct row {
        const char *text;
        bool kept;
    } rows[] = {
        {" [BLANK_AUDIO]", false},
        {"   (music)", false},
        {"\t\n* laughs *", false},
        {" ...", false},
        {" \xC3\xA9", true},
        {" Hello (world)", true},
        {" 42", true},
        {"", false},
        {nullptr, false},
        {" -", false},
        {" a [b]", true},
    };
    // Any nonzero result means kept. The null row needs its own label because a null char pointer
    // must not be streamed.
    for (const row &r : rows)
        EXPECT_EQ(segment_kept(r.text) != 0, r.kept) << (r.text ? r.text : "(null)");
}

// A run of blanks inside the text becomes one space, and runs at either end vanish, so a text of
// blanks alone ends up empty.
TEST(Segments, CleaningCollapsesBlanks)
{
    struct row {
        const char *in, *want;
    } rows[] = {
        {" Hello,\t\tworld \n", "Hello, world"},
        {"\r\n  a  b  ", "a b"},
        {"tight", "tight"},
        /* only tab, LF, CR and space are blanks */
        {"a\x0B\x0C" "b", "a\x0B\x0C" "b"},
        {"   ", ""},
    };
    // clean_segment is given no size, so the caller must always supply SEGMENT_TEXT_CAP bytes.
    char out[SEGMENT_TEXT_CAP];
    for (const row &r : rows) {
        size_t n = clean_segment(r.in, out);
        EXPECT_STREQ(out, r.want);
        EXPECT_EQ(n, strlen(r.want));
    }
}

TEST(Segments, CleaningCutsAt2047Bytes)
{
    std::string big(3000, 'x');
    char out[SEGMENT_TEXT_CAP];
    EXPECT_EQ(clean_segment(big.c_str(), out), 2047u);
    EXPECT_EQ(std::string(out), big.substr(0, 2047));
}

// A character that would end past byte 2047 is dropped whole. 2045 + 3 = 2048 is too long and
// leaves 2045, while 2044 + 3 = 2047 just fits and only " tail" is lost.
TEST(Segments, CutNeverSplitsACharacter)
{
    struct row {
        std::string raw;
        size_t want;
    } rows[] = {
        {std::string(2046, 'a') + "\xE2\x82\xAC tail", 2046},  /* euro sign across the cut */
        {std::string(2045, 'a') + "\xE2\x82\xAC tail", 2045},
        {std::string(2044, 'a') + "\xE2\x82\xAC tail", 2047},  /* fits whole */
        {std::string(2044, 'a') + "\xF0\x9F\x98\x80", 2044},
        {std::string(2046, 'a') + "\xC3\xA9", 2046},
    };
    for (const row &r : rows) {
        char seg[SEGMENT_TEXT_CAP];
        size_t m = clean_segment(r.raw.c_str(), seg);
        EXPECT_EQ(m, r.want);
        EXPECT_EQ(std::string(seg, m), r.raw.substr(0, r.want));
        // Repair serves as the judge here: had the cut left a fragment before " next", repair
        // would replace it and the two strings would differ.
        char joined[JOINED_TEXT_CAP] = "";
        size_t len = 0;
        ASSERT_TRUE(join_segment(joined, &len, sizeof joined, seg, m));
        ASSERT_TRUE(join_segment(joined, &len, sizeof joined, "next", 4));
        char *rep = utf8_repaired_copy(joined);
        EXPECT_STREQ(rep, joined) << "the joined text is whole UTF-8";
        free(rep);
    }
}

// A space goes between segments but not before the first: 3 + 1 + 3 = 7.
TEST(Segments, JoiningStopsAtTheLimit)
{
    char joined[8192] = "";
    size_t len = 0;
    ASSERT_TRUE(join_segment(joined, &len, sizeof joined, "one", 3));
    ASSERT_TRUE(join_segment(joined, &len, sizeof joined, "two", 3));
    EXPECT_STREQ(joined, "one two");
    EXPECT_EQ(len, 7u);

    std::string seg(2047, 's');
    // The buffer is used again, so the length and the terminator must be reset together.
    len = 0;
    joined[0] = '\0';
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(join_segment(joined, &len, sizeof joined, seg.c_str(), seg.size()));
    EXPECT_EQ(len, 3 * 2047u + 2);  /* 6143 */
    /* 6143 + 2047 + 2 = 8192 > 8191: refused, text untouched */
    EXPECT_FALSE(join_segment(joined, &len, sizeof joined, seg.c_str(), seg.size()));
    EXPECT_EQ(len, 6143u);
    EXPECT_EQ(strlen(joined), 6143u);
    /* 6143 + 2046 + 2 = 8191: still fits */
    EXPECT_TRUE(join_segment(joined, &len, sizeof joined, seg.c_str(), 2046));
    // 6143 + 1 + 2046 = 8190: the length counts the space but not the NUL.
    EXPECT_EQ(len, 8190u);
}

// The end is in samples, 16 to the ms, and the other values are in ms: 32000 gives 2000, and 32015
// rounds down to the same. The start is first raised to the committed time and then held to the
// end, so 2400 against an end of 2000 gives 2000 and the start never passes the end.
TEST(ResultTimes, ClampToWindowEndAndCommittedText)
{
    struct row {
        int64_t end, t0, t1, committed, want0, want1;
    } rows[] = {
        /* window from sample 16000: a segment 0..150 gives 1000..2500 */
        {48000, 1000, 2500, 0, 1000, 2500},
        {32000, 1000, 2500, 0, 1000, 2000},
        {32000, 1000, 2500, 1500, 1500, 2000},
        {32000, 1000, 2500, 2400, 2000, 2000},
        {32015, 1000, 2500, 0, 1000, 2000},
    };
    for (const row &r : rows) {
        int64_t t0, t1;
        result_times(r.end, r.t0, r.t1, r.committed, &t0, &t1);
        EXPECT_EQ(t0, r.want0);
        EXPECT_EQ(t1, r.want1);
    }
}

// The first two values are in microseconds and the third in ms: 3000500 - 0 is 3000 whole ms, less
// 2000 leaves 1000. The last row would be 1000 - 2000 and is held at 0.
TEST(ResultTimes, LatencyNeverNegative)
{
    EXPECT_EQ(result_latency(3000000 + 500, 0, 2000), 1000);
    EXPECT_EQ(result_latency(5000000, 2000000, 2000), 1000);
    EXPECT_EQ(result_latency(1000000, 0, 2000), 0);
}

// The wanted values fit samples / 320 + 160, so 80000 gives 250 + 160 = 410. The second argument
// caps the result, 1660 becoming 1500, and the floor of 100 comes after the cap, which is why a
// cap of 50 still gives 100.
TEST(ResultTimes, EncoderContextFollowsWindow)
{
    EXPECT_EQ(audio_ctx_for(12800, 1500), 200);
    EXPECT_EQ(audio_ctx_for(0, 1500), 160);
    EXPECT_EQ(audio_ctx_for(480000, 1500), 1500);
    EXPECT_EQ(audio_ctx_for(80000, 1500), 410);
    EXPECT_EQ(audio_ctx_for(12800, 50), 100);
}

TEST(Text, TokenCapFollowsTheAudioWithinMaxTokens)
{
    struct row {
        int32_t max_tokens, per_second;
        int64_t audio_ms;
        int32_t cap;
    } rows[] = {
        {256, 0, 5000, 256},  /* off */
        {256, 10, 5000, 66},  {256, 10, 2500, 41}, {256, 10, 0, 16}, {256, 10, -5, 16},
        {40, 10, 5000, 40},   /* never above max_tokens */
        {2147483647, 100, 30000, 3016},
    };
    for (const auto &r : rows)
        EXPECT_EQ(decode_token_cap(r.max_tokens, r.per_second, r.audio_ms), r.cap)
            << r.max_tokens << " " << r.per_second << " " << r.audio_ms;
}

}  // namespace

namespace {

// Length and bytes must both match, so a text that merely extends the previous one is new. An end
// time of -1 rules out a repeat even when the words are the same.
TEST(LiveResults, SuppressedOnlyWhenTheWordsRepeat)
{
    struct row {
        const char *text, *prev;
        int64_t t1;
        bool repeat;
    } rows[] = {
        {"ask not", "ask not", 16000, true},
        {"ask not", "ask now", 16000, false},  /* same length, new words */
        {"ask not what", "ask not", 16000, false},
        {"ask not", "ask not", -1, false},      /* no open utterance */
        {"a", "", 16000, false},
    };
    for (const row &r : rows)
        EXPECT_EQ(live_is_repeat(r.text, strlen(r.text), r.prev, (int32_t)strlen(r.prev), r.t1) != 0,
                  r.repeat)
            << r.text << " after " << r.prev;
}

}  // namespace

namespace {

TEST(RepeatGuard, LoopsCollapseOrdinaryRepeatsStay)
{
    struct row {
        const char *in, *want;
    } rows[] = {
        /* loops of one word and of phrases, as greedy decodes produce them */
        {"ask, ask, ask, ask what you can do", "ask, what you can do"},
        {"Wikipedia ignore it. ignore it. Ignore it, ignore it. ignore it.",
         "Wikipedia ignore it."},
        /* a loop cut off by the end of the text, a word or part of one into
         * its next copy */
        {"das ist das, das ist das, das ist das, das ist", "das ist das,"},
        {"on-ported license. On-ported license. On-ported license. On", "on-ported license."},
        {"available at. Available at. Available at. Available", "available at."},
        {"ask, ask, ask, as", "ask,"},
        {"go home now go home now go home now go away", "go home now go away"},
        {"one two three four five six seven eight nine ten one two three four five six "
         "seven eight nine ten one two three four five six seven eight nine ten end",
         "one two three four five six seven eight nine ten end"},
        {"the the the", "the"},
        /* repeats a speaker makes */
        {"no, no, that is wrong", "no, no, that is wrong"},
        {"very very good", "very very good"},
        {"we can, we can do it", "we can, we can do it"},
        {"and so my fellow Americans ask not", "and so my fellow Americans ask not"},
        /* a whole clause said twice over, as a beam search may */
        {"I left my key on my kitchen table. I left my key on my kitchen table.",
         "I left my key on my kitchen table."},
        {"so it goes. we want to go home now we want to go home now",
         "so it goes. we want to go home now"},
        {"a b c d e a b c d e", "a b c d e a b c d e"},  /* five words: could be speech */
        /* long phrases: any number of copies */
        {"a b c d e f g h i j k a b c d e f g h i j k a b c d e f g h i j k", "a b c d e f g h i j k"},
        {"caf\xC3\xA9 caf\xC3\xA9 caf\xC3\xA9 ol\xC3\xA9", "caf\xC3\xA9 ol\xC3\xA9"},
        {"x", "x"},
        {"", ""},
    };
    for (const row &r : rows) {
        std::string buf(r.in);
        buf.push_back('\0');
        size_t n = collapse_repeats(&buf[0], strlen(r.in));
        EXPECT_EQ(std::string(buf.c_str()), r.want) << r.in;
        EXPECT_EQ(n, strlen(r.want)) << r.in;
    }
}

// Drops the opening words of a text when they repeat the end of the previous one, ignoring case
// and punctuation. At least two words must match, so a lone "Americans" stays; a match at the
// start of the previous text does not count, and a text that is all echo becomes empty.
TEST(RepeatGuard, APromptSaidAgainIsDropped)
{
    struct row {
        const char *text, *prev, *want;
    } rows[] = {
        {"fellow Americans. Ask not what", "And so my fellow Americans.", "Ask not what"},
        {"so my fellow americans", "and so my fellow Americans.", ""},
        {"Americans ask not", "my fellow Americans", "Americans ask not"},  /* one word */
        {"ask what you can do", "ask not what your country can do for you", "ask what you can do"},
        {"for you. Ask what you can do", "what your country can do for you.",
         "Ask what you can do"},
        {"the end", "", "the end"},
        {"", "something", ""},
        {"caf\xC3\xA9 noir, s'il vous", "un caf\xC3\xA9 noir", "s'il vous"},
    };
    for (const row &r : rows) {
        std::string buf(r.text);
        buf.push_back('\0');
        size_t n = drop_echo(&buf[0], strlen(r.text), r.prev);
        EXPECT_EQ(std::string(buf.c_str()), r.want) << r.text << " after " << r.prev;
        EXPECT_EQ(n, strlen(r.want)) << r.text;
    }
}

}  // namespace

namespace {

// Three whole copies must stand at the very end. Tokens before them do not matter, so 1, 2 ahead
// of 5, 6, 5, 6, 5, 6 is still a loop, while a single new token after the copies ends it.
TEST(RepeatGuard, TokenLoopsAreSeenAtTheEnd)
{
    struct row {
        std::vector<int32_t> ids;
        bool loop;
    } rows[] = {
        {{7, 7, 7}, true},
        {{1, 2, 5, 6, 5, 6, 5, 6}, true},
        {{5, 6, 5, 6, 9}, false},          /* two copies, then something new */
        {{5, 6, 5, 6}, false},
        {{1, 2, 3, 1, 2, 3, 1, 2, 3}, true},
        {{1, 2, 3, 1, 2, 3, 1, 2}, false},  /* the third copy is not whole yet */
        {{}, false},
        {{4}, false},
    };
    // The third argument is the longest phrase looked for, in tokens. The empty row may pass a
    // null pointer with length 0, so nothing may be read then.
    for (const row &r : rows)
        EXPECT_EQ(ends_in_loop(r.ids.data(), (int)r.ids.size(), 24) != 0, r.loop)
            << testing::PrintToString(r.ids);
    // 25 different ids three times over, 75 in all. No shorter phrase repeats in them, so a limit
    // of 24 finds nothing and 25 finds the loop.
    std::vector<int32_t> long_phrase;
    for (int copy = 0; copy < 3; copy++)
        for (int i = 0; i < 25; i++)
            long_phrase.push_back(i);
    EXPECT_FALSE(ends_in_loop(long_phrase.data(), (int)long_phrase.size(), 24));
    EXPECT_TRUE(ends_in_loop(long_phrase.data(), (int)long_phrase.size(), 25));
}

TEST(Text, SameWordsIgnoreCaseAndPunctuation)
{
    struct row {
        const char *a, *b;
        bool same;
    } rows[] = {
        {"And so, my fellow Americans.", "and so my fellow americans", true},
        {"And so my fellow Americans.", "And so my fellow Americans!", true},
        {"ask not", "ask not what", false},
        {"ask not what", "ask not", false},
        {"one two", "onetwo", true},  /* spacing is not a word of its own */
        {"", "", false},
        {"...", "!!", false},  /* nothing to say twice */
        {"HTT-P.", "htt p", true},
        {"caf\xC3\xA9", "caf", true},  /* only ASCII letters and digits count */
        {"10 a.m.", "10 am", true},
        {"10", "11", false},
    };
    for (const row &r : rows)
        EXPECT_EQ(same_words(r.a, strlen(r.a), r.b, strlen(r.b)) != 0, r.same)
            << "'" << r.a << "' / '" << r.b << "'";
    const char *both = "no. no.";
    EXPECT_TRUE(same_words(both, 3, both + 4, 3)) << "lengths bound the texts";
}

}  // namespace

namespace {

TEST(Segments, NonSpeechMarksAreStripped)
{
    struct row {
        const char *in, *want;
    } rows[] = {
        {"\xE2\x99\xAA\xE2\x99\xAA\xE2\x99\xAA", ""},        /* three eighth notes */
        {" \xE2\x99\xAB la la \xE2\x99\xAB", "  la la "},      /* beamed notes around words */
        {" [BLANK_AUDIO]", " "},
        {" and then [Music] it ended", " and then  it ended"},
        {" the end [applause", " the end "},                /* a label cut off by the decode */
        {" \xF0\x9F\x8E\xB5 tune", "  tune"},                 /* the musical note emoji */
        {" caf\xC3\xA9 \xE2\x82\xAC", " caf\xC3\xA9 \xE2\x82\xAC"}, /* other symbols stay */
        {" Hello (world)", " Hello (world)"},
        {"", ""},
    };
    for (const row &r : rows) {
        char out[64];
        size_t n = strip_nonspeech(r.in, out, sizeof out);
        EXPECT_EQ(std::string(out, n), r.want) << testing::PrintToString(r.in);
        EXPECT_EQ(n, strlen(out));
    }
    /* what is left of a segment of marks alone is not kept */
    char out[64];
    strip_nonspeech(" \xE2\x99\xAA [BLANK_AUDIO] \xE2\x99\xAA", out, sizeof out);
    EXPECT_FALSE(segment_kept(out)) << out;
    /* out of room: never half a character */
    strip_nonspeech("ab\xC3\xA9", out, 4);
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(strip_nonspeech("abc", out, 0), 0u);
}

TEST(RepeatGuard, NearCopiesOfARunAtTheEnd)
{
    struct row {
        const char *text;
        int first, copy;  /* -1: no copy */
    } rows[] = {
        /* a sentence said again with a different start */
        {"Unless to be rather cold-hearted and rather selfish is to be ill-disposed. I'd like "
         "to be rather cold-hearted and rather selfish is to be ill-disposed.",
         0, 12},
        {"So we went. And so my fellow Americans. And so, my fellow Americans!", 3, 8},
        /* one word in four may differ */
        {"go to the shop now go to a shop now", 0, 5},
        {"go to the shop now go by a ship now", -1, -1},
        /* too short to tell from speech, or not at the end */
        {"no no no", -1, -1},
        {"we can, we can do it", -1, -1},
        {"one two three four one two three four and more", -1, -1},
        {"", -1, -1},
    };
    for (const row &r : rows) {
        end_copy c;
        int found = find_end_copy(r.text, strlen(r.text), &c);
        EXPECT_EQ(found != 0, r.first >= 0) << r.text;
        if (found && r.first >= 0) {
            EXPECT_EQ(c.first_word, r.first) << r.text;
            EXPECT_EQ(c.copy_word, r.copy) << r.text;
            EXPECT_TRUE(c.copy_at > 0 && r.text[c.copy_at - 1] == ' ') << r.text;
        }
    }
    struct pair {
        const char *a, *b;
        bool near;
    } pairs[] = {
        {"Unless to be rather cold-hearted.", "I'd like to be rather cold-hearted.", false},
        {"Unless to be rather cold-hearted and rather selfish",
         "I'd like to be rather cold-hearted and rather selfish", true},
        {"and so my fellow Americans", "And so, my fellow Americans!", true},
        {"yes", "yes", false},  /* the exact comparison's */
    };
    for (const pair &p : pairs)
        EXPECT_EQ(near_copy_words(p.a, strlen(p.a), p.b, strlen(p.b)) != 0, p.near)
            << p.a << " / " << p.b;
}

}  // namespace
