/* The cue text that tarnovox-stream writes: in WebVTT, & and < would open
 * an entity or a tag and > may not stand in cue text, so all three are
 * escaped; SRT keeps the text as it is; in both, a cue stays on one line.
 * A cue of words gets WebVTT timestamp tags where the format allows them.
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
    return failed ? EXIT_FAILURE : EXIT_SUCCESS;
}
