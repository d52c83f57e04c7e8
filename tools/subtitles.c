/* SRT and WebVTT writing. The two differ only in the header, the cue
 * number and the decimal mark of the times. */
#include "subtitles.h"

#include <errno.h>
#include <string.h>

int subtitle_open(struct subtitle_file *s, const char *path, enum subtitle_kind kind,
                  char *err, size_t err_len)
{
    memset(s, 0, sizeof *s);
    s->to_stdout = !strcmp(path, "-");
    s->f = s->to_stdout ? stdout : fopen(path, "w");
    if (!s->f) {
        snprintf(err, err_len, "cannot write subtitles '%s': %s", path, strerror(errno));
        return -1;
    }
    s->path = path;
    s->kind = kind;
    if (kind == SUBTITLE_VTT)
        fputs("WEBVTT\n\n", s->f);
    fflush(s->f);
    return 0;
}

static void write_time(FILE *f, int64_t ms, char mark)
{
    if (ms < 0)
        ms = 0;
    fprintf(f, "%02lld:%02lld:%02lld%c%03lld", (long long)(ms / 3600000),
            (long long)(ms / 60000 % 60), (long long)(ms / 1000 % 60), mark,
            (long long)(ms % 1000));
}

/* In WebVTT, & and < open entities and tags, and > cannot stand alone. */
static void write_char(FILE *f, char c, enum subtitle_kind kind)
{
    if (c == '\n' || c == '\r')
        c = ' ';
    if (kind == SUBTITLE_VTT && (c == '&' || c == '<' || c == '>'))
        fputs(c == '&' ? "&amp;" : c == '<' ? "&lt;" : "&gt;", f);
    else
        fputc(c, f);
}

static int blank_char(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

const char *shown_text(const char *text, size_t *len)
{
    while (blank_char(*text))
        text++;
    size_t n = strlen(text);
    while (n && blank_char(text[n - 1]))
        n--;
    *len = n;
    return text;
}

/* A line break or an empty line inside the text would end the cue early. */
static void write_cue_text(FILE *f, const char *text, enum subtitle_kind kind)
{
    size_t n;
    text = shown_text(text, &n);
    for (size_t i = 0; i < n; i++)
        write_char(f, text[i], kind);
    fputc('\n', f);
}

/* A word's text as it stands in the cue, blanks around it left out. */
static void write_word(FILE *f, const char *text, enum subtitle_kind kind)
{
    size_t n;
    text = shown_text(text, &n);
    for (size_t i = 0; i < n; i++)
        write_char(f, text[i], kind);
}

/* The words of a WebVTT cue, each tag strictly later than the cue's start
 * and the tag before it, and earlier than the cue's end. */
static void write_timed_words(FILE *f, int64_t t0_ms, int64_t t1_ms,
                              const struct subtitle_word *words, size_t n_words)
{
    int64_t last = t0_ms;
    int first = 1;
    for (size_t i = 0; i < n_words; i++) {
        size_t n;
        shown_text(words[i].text, &n);
        if (n == 0)
            continue;
        if (!first)
            fputc(' ', f);
        first = 0;
        if (words[i].t0_ms > last && words[i].t0_ms < t1_ms) {
            fputc('<', f);
            write_time(f, words[i].t0_ms, '.');
            fputc('>', f);
            last = words[i].t0_ms;
        }
        write_word(f, words[i].text, SUBTITLE_VTT);
    }
    fputc('\n', f);
}

static int has_shown_word(const struct subtitle_word *words, size_t n_words)
{
    for (size_t i = 0; i < n_words; i++) {
        size_t n;
        shown_text(words[i].text, &n);
        if (n)
            return 1;
    }
    return 0;
}

void subtitle_add_words(struct subtitle_file *s, int64_t t0_ms, int64_t t1_ms, const char *text,
                        const struct subtitle_word *words, size_t n_words)
{
    size_t shown;
    shown_text(text, &shown);
    if (!s->f || shown == 0)
        return;
    s->cues++;
    char mark = s->kind == SUBTITLE_SRT ? ',' : '.';
    if (s->kind == SUBTITLE_SRT)
        fprintf(s->f, "%d\n", s->cues);
    write_time(s->f, t0_ms, mark);
    fputs(" --> ", s->f);
    write_time(s->f, t1_ms, mark);
    fputc('\n', s->f);
    if (s->kind == SUBTITLE_VTT && has_shown_word(words, n_words))
        write_timed_words(s->f, t0_ms, t1_ms, words, n_words);
    else
        write_cue_text(s->f, text, s->kind);
    fputc('\n', s->f);
    fflush(s->f);
}

void subtitle_add(struct subtitle_file *s, int64_t t0_ms, int64_t t1_ms, const char *text)
{
    subtitle_add_words(s, t0_ms, t1_ms, text, NULL, 0);
}

int subtitle_close(struct subtitle_file *s, char *err, size_t err_len)
{
    if (!s->f)
        return 0;
    int failed = ferror(s->f);
    if ((s->to_stdout ? fflush(s->f) : fclose(s->f)) != 0)
        failed = 1;
    s->f = NULL;
    if (failed) {
        if (s->to_stdout)
            snprintf(err, err_len, "writing subtitles to standard output failed");
        else
            snprintf(err, err_len, "writing subtitles '%s' failed", s->path);
        return -1;
    }
    return 0;
}
