/* The normaliser and the word alignment that every WER figure rests on. */
#include "wer.h"

#include <gtest/gtest.h>

// One input and the exact normalised text expected for it.
struct norm_case {
    const char *in;
    const char *out;
};

TEST(Normaliser, AppliesTheDocumentedRules)
{
    // The pairs pin down where rules meet. The comma in "10,000" joins two digits and vanishes,
    // while the period in "end. 5" has a space after it and separates. Adjacent marks and spaces
    // collapse to one space, and non-ASCII letters keep their case. The literal before "b" is
    // split because \xA0b would be read as a single hex escape.
    const norm_case cases[] = {
        {"And so, my fellow Americans,", "and so my fellow americans"},
        {"  Ask\tnot\n\nwhat  ", "ask not what"},
        {"don't DON'T", "dont dont"},
        {"It\xE2\x80\x99s here", "its here"},
        {"10,000 people and 2.5 cats", "10000 people and 25 cats"},
        {"end. 5, then", "end 5 then"},
        {"well-known", "well known"},
        {"\xE2\x80\x9CQuoted\xE2\x80\x9D \xE2\x80\x94 text\xE2\x80\xA6", "quoted text"},
        {"Five 5 fifth", "five 5 fifth"},
        {"caf\xC3\xA9 NA\xC3\x8FVE", "caf\xC3\xA9 na\xC3\x8Fve"},
        {"a\xC2\xA0" "b", "a b"},
        {"?!...", ""},
        {"", ""},
    };
    for (const norm_case &c : cases)
        EXPECT_EQ(normalise_text(c.in), c.out) << "input: " << c.in;
}

// Expected counts by kind, and the rate in percent of the reference words.
struct align_case {
    const char *ref;
    const char *hyp;
    int sub, del, ins;
    double wer;
};

TEST(Alignment, SplitsErrorsByKind)
{
    // In the last case b becomes x and e is dropped: two errors over six words, or a third. The
    // empty reference covers the branch that avoids dividing by zero.
    const align_case cases[] = {
        {"ask not what your country", "Ask not, what your country!", 0, 0, 0, 0.0},
        {"ask not what your country", "ask not what our country", 1, 0, 0, 20.0},
        {"ask not what your country", "ask not what your", 0, 1, 0, 20.0},
        {"ask not what your country", "so ask not what your country", 0, 0, 1, 20.0},
        {"the cat sat", "the the cat sat", 0, 0, 1, 100.0 / 3},
        {"one two three four", "", 0, 4, 0, 100.0},
        {"", "", 0, 0, 0, 0.0},
        {"", "hello", 0, 0, 1, 100.0},
        {"a b c d e f", "a x c d f", 1, 1, 0, 100.0 / 3},
    };
    for (const align_case &c : cases) {
        word_errors e = text_errors(c.ref, c.hyp);
        EXPECT_EQ(e.substitutions, c.sub) << c.ref << " | " << c.hyp;
        EXPECT_EQ(e.deletions, c.del) << c.ref << " | " << c.hyp;
        EXPECT_EQ(e.insertions, c.ins) << c.ref << " | " << c.hyp;
        EXPECT_NEAR(wer_percent(e), c.wer, 1e-9) << c.ref << " | " << c.hyp;
    }
}

TEST(Alignment, SwappedWordsCostTwo)
{
    // Two substitutions and a deletion with an insertion cost the same here, so the total is
    // checked and not the split.
    word_errors e = text_errors("fellow americans", "americans fellow");
    EXPECT_EQ(e.substitutions + e.deletions + e.insertions, 2);
}

struct prefix_case {
    const char *live;
    const char *final_text;
    bool prefix;
};

TEST(Prefix, JudgesLiveTextsAgainstTheFinal)
{
    // Comparison is by whole words after normalising: the comma and capital in "And so, my" do not
    // matter, but "fell" does not match "fellow". A live text longer than the final fails even
    // when the final is its beginning.
    const prefix_case cases[] = {
        {"And so, my", "and so my fellow americans", true},
        {"", "and so", true},
        {"and so my fellow americans", "and so my fellow americans", true},
        {"and so my fellow", "and so my", false},
        {"and so by", "and so my fellow", false},
        {"and so my fell", "and so my fellow", false},
    };
    for (const prefix_case &c : cases)
        EXPECT_EQ(words_are_prefix(normalised_words(c.live), normalised_words(c.final_text)),
                  c.prefix)
            << c.live << " | " << c.final_text;
}
