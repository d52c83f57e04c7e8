/* Subtitle files of the final results, written cue by cue as they arrive so
 * that an interrupted run still leaves a usable file. */
#ifndef TARNOVOX_STREAM_SUBTITLES_H
#define TARNOVOX_STREAM_SUBTITLES_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

enum subtitle_kind { SUBTITLE_SRT, SUBTITLE_VTT };

struct subtitle_file {
    FILE *f;                    /* null when not asked for */
    const char *path;
    int to_stdout;              /* path "-": f is stdout, left open */
    enum subtitle_kind kind;
    int cues;
};

/* The part of a result text that is shown: without leading and trailing
 * blanks (space, tab, line feed, carriage return). Returns its start and
 * stores its length in *len. */
const char *shown_text(const char *text, size_t *len);

/* Creates the file, or takes standard output for the path "-", and writes
 * the WebVTT header. Returns 0, or -1 with the reason in err. */
int subtitle_open(struct subtitle_file *s, const char *path, enum subtitle_kind kind,
                  char *err, size_t err_len);

/* Appends the cues of one result; blank text makes none. A result's text
 * is laid out in lines of at most SUBTITLE_LINE_CHARS characters, two lines
 * a cue, as subtitles are read; a longer result takes several cues that
 * share its time by their characters. WebVTT text has &, < and > escaped.
 * Does nothing when not open. */
void subtitle_add(struct subtitle_file *s, int64_t t0_ms, int64_t t1_ms, const char *text);

/* One word of a cue and the time it is spoken from. */
struct subtitle_word {
    const char *text;
    int64_t t0_ms;
};

/* Appends the cues of a result of words, which joined by single spaces are
 * its text; each cue after the first starts at its first word's time.
 * WebVTT puts a timestamp tag, <hh:mm:ss.mmm>, before each word whose time
 * lies after the cue's start and every earlier tag and before its end, as
 * the format asks of such tags; a word that starts with the cue, or with
 * the word before it, shares the time before it. SRT has no such tags:
 * there the words are the plain text. No words: subtitle_add's cue. */
void subtitle_add_words(struct subtitle_file *s, int64_t t0_ms, int64_t t1_ms, const char *text,
                        const struct subtitle_word *words, size_t n_words);

enum { SUBTITLE_LINE_CHARS = 42, SUBTITLE_CUE_LINES = 2 };
enum { SUBTITLE_SPACE = 0, SUBTITLE_NEW_LINE = 1, SUBTITLE_NEW_CUE = 2 };

/* The layout of n words of chars[i] characters: breaks[i] says what comes
 * before word i (SUBTITLE_SPACE for the first). Lines are filled word by
 * word up to SUBTITLE_LINE_CHARS (a longer word has a line of its own),
 * SUBTITLE_CUE_LINES to a cue. */
void subtitle_breaks(const size_t *chars, size_t n, unsigned char *breaks);

/* Closes the file (standard output is only flushed). Returns 0, or -1
 * with the reason in err when any write failed. */
int subtitle_close(struct subtitle_file *s, char *err, size_t err_len);

#endif
