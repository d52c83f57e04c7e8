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

/* Characters, not bytes: a line's length is what a reader sees. */
static size_t utf8_chars(const char *text, size_t n)
{
    size_t chars = 0;
    for (size_t i = 0; i < n; i++)
        chars += ((unsigned char)text[i] & 0xC0) != 0x80;
    return chars;
}

void subtitle_breaks(const size_t *chars, size_t n, unsigned char *breaks)
{
    size_t line = 0;
    int lines = 1;
    for (size_t i = 0; i < n; i++) {
        if (i == 0) {
            breaks[i] = SUBTITLE_SPACE;
            line = chars[i];
        } else if (line + 1 + chars[i] <= SUBTITLE_LINE_CHARS) {
            breaks[i] = SUBTITLE_SPACE;
            line += 1 + chars[i];
        } else if (lines < SUBTITLE_CUE_LINES) {
            breaks[i] = SUBTITLE_NEW_LINE;
            lines++;
            line = chars[i];
        } else {
            breaks[i] = SUBTITLE_NEW_CUE;
            lines = 1;
            line = chars[i];
        }
    }
}

/* One word as the cue shows it, and the time it is spoken from (-1 when
 * not known). */
struct piece {
    const char *text;
    size_t len;
    int64_t t0_ms;
};

enum { PIECES_MAX = 2048 };

/* The shown words of the result: the timed words when there are any,
 * else the text split at its blanks. Returns how many. */
static size_t result_pieces(const char *text, const struct subtitle_word *words, size_t n_words,
                            struct piece *out)
{
    size_t n = 0;
    for (size_t i = 0; i < n_words && n < PIECES_MAX; i++) {
        size_t len;
        const char *t = shown_text(words[i].text, &len);
        if (len)
            out[n++] = (struct piece){t, len, words[i].t0_ms};
    }
    if (n)
        return n;
    size_t len;
    const char *t = shown_text(text, &len);
    for (size_t i = 0; i < len && n < PIECES_MAX;) {
        while (i < len && blank_char(t[i]))
            i++;
        size_t start = i;
        while (i < len && !blank_char(t[i]))
            i++;
        if (i > start)
            out[n++] = (struct piece){t + start, i - start, -1};
    }
    return n;
}

static void write_piece(FILE *f, const struct piece *p, enum subtitle_kind kind)
{
    for (size_t i = 0; i < p->len; i++)
        write_char(f, p->text[i], kind);
}

/* Where cue c (of the pieces from..to) begins: its first word's time when
 * the words are timed, else its share of the result's time by characters. */
static int64_t cue_start(const struct piece *p, size_t from, int64_t t0_ms, int64_t t1_ms,
                         size_t chars_before, size_t chars_all, int64_t after)
{
    if (from == 0)
        return t0_ms;
    int64_t t = p[from].t0_ms >= 0 ? p[from].t0_ms
                                    : t0_ms + (t1_ms - t0_ms) * (int64_t)chars_before /
                                                  (int64_t)(chars_all ? chars_all : 1);
    if (t < after)
        t = after;
    return t > t1_ms ? t1_ms : t;
}

static void write_cue(struct subtitle_file *s, int64_t start, int64_t end, const struct piece *p,
                      const unsigned char *breaks, size_t from, size_t to, int timed)
{
    char mark = s->kind == SUBTITLE_SRT ? ',' : '.';
    s->cues++;
    if (s->kind == SUBTITLE_SRT)
        fprintf(s->f, "%d\n", s->cues);
    write_time(s->f, start, mark);
    fputs(" --> ", s->f);
    write_time(s->f, end, mark);
    fputc('\n', s->f);
    int64_t last = start;
    for (size_t i = from; i < to; i++) {
        if (i > from)
            fputc(breaks[i] == SUBTITLE_NEW_LINE ? '\n' : ' ', s->f);
        /* A tag strictly later than the cue's start and the tag before it,
         * and earlier than the cue's end, as WebVTT asks of them. */
        if (timed && s->kind == SUBTITLE_VTT && p[i].t0_ms > last && p[i].t0_ms < end) {
            fputc('<', s->f);
            write_time(s->f, p[i].t0_ms, '.');
            fputc('>', s->f);
            last = p[i].t0_ms;
        }
        write_piece(s->f, &p[i], s->kind);
    }
    fputs("\n\n", s->f);
}

void subtitle_add_words(struct subtitle_file *s, int64_t t0_ms, int64_t t1_ms, const char *text,
                        const struct subtitle_word *words, size_t n_words)
{
    if (!s->f)
        return;
    static struct piece p[PIECES_MAX];
    static size_t chars[PIECES_MAX];
    static unsigned char breaks[PIECES_MAX];
    size_t n = result_pieces(text, words, n_words, p);
    if (n == 0)
        return;
    int timed = p[0].t0_ms >= 0;
    size_t chars_all = 0;
    for (size_t i = 0; i < n; i++) {
        chars[i] = utf8_chars(p[i].text, p[i].len);
        chars_all += chars[i] + (i > 0);
    }
    subtitle_breaks(chars, n, breaks);
    size_t from = 0, before = 0, cue_chars = 0;
    int64_t start = t0_ms;
    for (size_t i = 1; i <= n; i++) {
        if (i < n)
            cue_chars += chars[i - 1] + 1;
        if (i < n && breaks[i] != SUBTITLE_NEW_CUE)
            continue;
        int64_t end = i < n ? cue_start(p, i, t0_ms, t1_ms, before + cue_chars, chars_all, start)
                            : t1_ms;
        write_cue(s, start, end, p, breaks, from, i, timed);
        before += cue_chars;
        cue_chars = 0;
        from = i;
        start = end;
    }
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
