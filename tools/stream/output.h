/* What tarnovox-stream makes of each result document: JSON lines, final
 * lines, the live line on a terminal, subtitle cues, and the statistics the
 * feeding loop steers by. */
#ifndef TARNOVOX_STREAM_OUTPUT_H
#define TARNOVOX_STREAM_OUTPUT_H

#include "../common/subtitles.h"

#include <stdint.h>
#include <stdio.h>

struct yyjson_doc;

/* What goes to standard output. */
enum output_mode {
    OUTPUT_LINES,               /* final lines with times, the live line on a terminal */
    OUTPUT_TEXT,                /* final texts only */
    OUTPUT_JSON,                /* every document with results */
    OUTPUT_NONE                 /* nothing: a subtitle file has standard output */
};

struct output {
    enum output_mode mode;
    int terminal;               /* stdout is a terminal: finals clear the line */
    int show_live;              /* redraw the open utterance in place */
    struct subtitle_file srt;
    struct subtitle_file vtt;

    char live_text[4096];
    char drawn_text[4096];      /* what the live line shows */
    int64_t live_id;
    int live_drawn;             /* a live line is on the screen */

    /* From the newest document's statistics. */
    struct yyjson_doc *last_doc;
    /* The last document before the stop: the stop gives back the gate and
     * the audio, and its document no longer shows them. */
    struct yyjson_doc *running_doc;
    int64_t processed_ms;
    int64_t step_ms;
    int documents;
    int finals;
};

void output_init(struct output *o, enum output_mode mode, int terminal, int show_live);

/* Takes one text returned by tarnovox_read. Returns 0, or -1 when the text
 * is not a result document (it is then left out of everything). */
int output_document(struct output *o, const char *text);

/* Removes the live line, so that other output starts on a clean line. */
void output_clear_live(struct output *o);

/* Keeps the newest document as the stream's last while it ran; called
 * just before the stop. */
void output_keep_running(struct output *o);

/* Prints the stream's statistics as it ran, one per line: the newest
 * document's counters, with the gate and its note from the last document
 * before the stop, and audio_ms and processed_ms as audio_ms, all of which
 * the stop decoded. */
void output_print_stats(const struct output *o, FILE *f, int64_t audio_ms);

void output_free(struct output *o);

#endif
