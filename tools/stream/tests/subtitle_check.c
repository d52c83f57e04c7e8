/* The cue text that tarnovox-stream writes: in WebVTT, & and < would open
 * an entity or a tag and > may not stand in cue text, so all three are
 * escaped; SRT keeps the text as it is; in both, a line break in the text
 * does not end the cue. A cue of words gets WebVTT timestamp tags where the
 * format allows them. A long result is laid out in lines of at most 42
 * characters, two lines a cue, its cues sharing its time.
 *
 *     tarnovox_stream_subtitle_check DIR
 *
 * writes one file of each kind into DIR and compares it with what it must
 * hold. */
#include "subtitles.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct cue_case {
    const char *text;
    const char *srt;
    const char *vtt;
};

static const struct cue_case CASES[] = {
    {"AT&T", "AT&T", "AT&amp;T"},
    {"<i>a</i> > b", "<i>a</i> > b", "&lt;i&gt;a&lt;/i&gt; &gt; b"},
    {"&amp; is already an entity", "&amp; is already an entity",
     "&amp;amp; is already an entity"},
    {" two\nlines\r\n", "two lines", "two lines"},
    {"fish & chips <3", "fish & chips <3", "fish &amp; chips &lt;3"},
};
enum { N_CASES = sizeof CASES / sizeof CASES[0] };

static char *read_file(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return NULL;
    static char text[1 << 14];
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    return text;
}

/* Cue i runs from i s to i s + 500 ms. */
static void expected_content(enum subtitle_kind kind, char *out, size_t len)
{
    size_t used = (size_t)snprintf(out, len, "%s", kind == SUBTITLE_VTT ? "WEBVTT\n\n" : "");
    char mark = kind == SUBTITLE_VTT ? '.' : ',';
    for (int i = 0; i < N_CASES && used < len; i++) {
        if (kind == SUBTITLE_SRT)
            used += (size_t)snprintf(out + used, len - used, "%d\n", i + 1);
        used += (size_t)snprintf(out + used, len - used,
                                 "00:00:%02d%c000 --> 00:00:%02d%c500\n%s\n\n", i, mark, i, mark,
                                 kind == SUBTITLE_VTT ? CASES[i].vtt : CASES[i].srt);
    }
}

static int check_kind(const char *dir, enum subtitle_kind kind)
{
    char path[4096], err[256], expected[1 << 14];
    const char *name = kind == SUBTITLE_VTT ? "check.vtt" : "check.srt";
    snprintf(path, sizeof path, "%s/%s", dir, name);
    struct subtitle_file s;
    if (subtitle_open(&s, path, kind, err, sizeof err)) {
        fprintf(stderr, "%s\n", err);
        return 1;
    }
    for (int i = 0; i < N_CASES; i++)
        subtitle_add(&s, i * 1000, i * 1000 + 500, CASES[i].text);
    if (subtitle_close(&s, err, sizeof err)) {
        fprintf(stderr, "%s\n", err);
        return 1;
    }
    expected_content(kind, expected, sizeof expected);
    const char *got = read_file(path);
    if (!got || strcmp(got, expected) != 0) {
        fprintf(stderr, "%s holds:\n%s\nexpected:\n%s\n", name, got ? got : "(nothing)",
                expected);
        return 1;
    }
    printf("%s: %d cues as expected\n", name, N_CASES);
    return 0;
}

/* A cue of words: tags only where WebVTT allows them, after the cue's
 * start and the tag before and before its end; SRT keeps the text. */
static const struct subtitle_word WORDS[] = {
    {"Fish", 1000}, {"&", 1200}, {"chips", 1200}, {"<3,", 1450}, {"", 1500}, {"late.", 2000},
};
static const char WORDS_TEXT[] = "Fish & chips <3, late.";
static const char WORDS_VTT[] =
    "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\n"
    "Fish <00:00:01.200>&amp; chips <00:00:01.450>&lt;3, late.\n\n";
static const char WORDS_SRT[] = "1\n00:00:01,000 --> 00:00:02,000\nFish & chips <3, late.\n\n";

static int check_words(const char *dir, enum subtitle_kind kind)
{
    char path[4096], err[256];
    const char *name = kind == SUBTITLE_VTT ? "words.vtt" : "words.srt";
    const char *expected = kind == SUBTITLE_VTT ? WORDS_VTT : WORDS_SRT;
    snprintf(path, sizeof path, "%s/%s", dir, name);
    struct subtitle_file s;
    if (subtitle_open(&s, path, kind, err, sizeof err)) {
        fprintf(stderr, "%s\n", err);
        return 1;
    }
    subtitle_add_words(&s, 1000, 2000, WORDS_TEXT, WORDS, sizeof WORDS / sizeof WORDS[0]);
    if (subtitle_close(&s, err, sizeof err)) {
        fprintf(stderr, "%s\n", err);
        return 1;
    }
    const char *got = read_file(path);
    if (!got || strcmp(got, expected) != 0) {
        fprintf(stderr, "%s holds:\n%s\nexpected:\n%s\n", name, got ? got : "(nothing)",
                expected);
        return 1;
    }
    printf("%s: the cue of words as expected\n", name);
    return 0;
}

/* Word lengths and the layout they must get: S a space before the word,
 * L a new line, C a new cue. */
static int check_breaks(void)
{
    static const struct {
        size_t chars[12];
        size_t n;
        const char *want;
    } rows[] = {
        {{5}, 1, "S"},
        {{20, 21}, 2, "SS"},                              /* 20 + 1 + 21 = 42 */
        {{20, 22}, 2, "SL"},                              /* 43 does not fit */
        {{20, 21, 20, 21, 1}, 5, "SSLSC"},                /* a third line opens a cue */
        {{60, 3}, 2, "SL"},                               /* a long word has its line */
        {{10, 10, 10, 10, 10, 10, 10, 10}, 8, "SSSLSSCS"},  /* 43 would not fit */
    };
    int failed = 0;
    for (size_t r = 0; r < sizeof rows / sizeof rows[0]; r++) {
        unsigned char breaks[12];
        char got[13];
        subtitle_breaks(rows[r].chars, rows[r].n, breaks);
        for (size_t i = 0; i < rows[r].n; i++)
            got[i] = "SLC"[breaks[i]];
        got[rows[r].n] = '\0';
        if (strcmp(got, rows[r].want)) {
            fprintf(stderr, "layout %zu: %s, expected %s\n", r, got, rows[r].want);
            failed = 1;
        }
    }
    if (!failed)
        printf("layouts as expected\n");
    return failed;
}

/* A result of 116 characters: two cues, the first of two lines, the time
 * shared by characters (76 of 116 for the first cue); timed words: each
 * cue from its first word's time. */
static const char LONG_TEXT[] =
    "This sound file and all text in the article are licensed under the Creative "
    "Commons Attribution Share Alike licence.";
static const char LONG_SRT[] =
    "1\n00:00:10,000 --> 00:00:13,931\n"
    "This sound file and all text in the\narticle are licensed under the Creative\n\n"
    "2\n00:00:13,931 --> 00:00:16,000\nCommons Attribution Share Alike licence.\n\n";

static int check_long(const char *dir)
{
    char path[4096], err[256];
    snprintf(path, sizeof path, "%s/long.srt", dir);
    struct subtitle_file s;
    if (subtitle_open(&s, path, SUBTITLE_SRT, err, sizeof err)) {
        fprintf(stderr, "%s\n", err);
        return 1;
    }
    subtitle_add(&s, 10000, 16000, LONG_TEXT);
    subtitle_close(&s, err, sizeof err);
    const char *got = read_file(path);
    if (!got || strcmp(got, LONG_SRT) != 0) {
        fprintf(stderr, "long.srt holds:\n%s\nexpected:\n%s\n", got ? got : "(nothing)",
                LONG_SRT);
        return 1;
    }
    /* timed words: the second cue starts at its first word */
    static const struct subtitle_word words[] = {
        {"one", 1000}, {"two", 1500}, {"three", 2000}, {"four", 2500}, {"five", 3000},
        {"six", 3500}, {"seven", 4000}, {"eight", 4500}, {"nine", 5000}, {"ten", 5500},
        {"eleven", 6000}, {"twelve", 6500}, {"thirteen", 7000}, {"fourteen", 7500},
        {"fifteen", 8000}, {"sixteen", 8500},
    };
    snprintf(path, sizeof path, "%s/long.vtt", dir);
    if (subtitle_open(&s, path, SUBTITLE_VTT, err, sizeof err)) {
        fprintf(stderr, "%s\n", err);
        return 1;
    }
    subtitle_add_words(&s, 1000, 9000, "", words, sizeof words / sizeof words[0]);
    subtitle_close(&s, err, sizeof err);
    /* "one ... eight" is 39 characters, " nine" would make 44 */
    static const char want[] =
        "WEBVTT\n\n00:00:01.000 --> 00:00:08.000\n"
        "one <00:00:01.500>two <00:00:02.000>three <00:00:02.500>four <00:00:03.000>five "
        "<00:00:03.500>six <00:00:04.000>seven <00:00:04.500>eight\n<00:00:05.000>nine "
        "<00:00:05.500>ten <00:00:06.000>eleven <00:00:06.500>twelve <00:00:07.000>thirteen "
        "<00:00:07.500>fourteen\n\n"
        "00:00:08.000 --> 00:00:09.000\n"
        "fifteen <00:00:08.500>sixteen\n\n";
    got = read_file(path);
    if (!got || strcmp(got, want) != 0) {
        fprintf(stderr, "long.vtt holds:\n%s\nexpected:\n%s\n", got ? got : "(nothing)", want);
        return 1;
    }
    printf("long results as expected\n");
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    int failed = check_kind(argv[1], SUBTITLE_SRT);
    failed |= check_kind(argv[1], SUBTITLE_VTT);
    failed |= check_words(argv[1], SUBTITLE_SRT);
    failed |= check_words(argv[1], SUBTITLE_VTT);
    failed |= check_breaks();
    failed |= check_long(argv[1]);
    return failed ? EXIT_FAILURE : EXIT_SUCCESS;
}
