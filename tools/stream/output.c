/* Result documents into text. A live result is superseded by any later
 * result of the same utterance, so only the newest one is kept and drawn;
 * final results are printed once, as they come. */
#include "output.h"

#include <yyjson.h>

#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static const char CLEAR_LINE[] = "\r\033[K";

void output_init(struct output *o, enum output_mode mode, int terminal, int show_live)
{
    memset(o, 0, sizeof *o);
    o->mode = mode;
    o->terminal = terminal;
    o->show_live = show_live && terminal && mode == OUTPUT_LINES;
    o->step_ms = 500;
}

static int64_t int_field(yyjson_val *obj, const char *key, int64_t fallback)
{
    yyjson_val *v = yyjson_obj_get(obj, key);
    return yyjson_is_int(v) ? yyjson_get_sint(v) : fallback;
}

/* MM:SS.cc, with hours in front once there are any. */
static void format_clock(int64_t ms, char *out, size_t len)
{
    if (ms < 0)
        ms = 0;
    long long h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, cs = ms / 10 % 100;
    if (h)
        snprintf(out, len, "%lld:%02lld:%02lld.%02lld", h, m, s, cs);
    else
        snprintf(out, len, "%02lld:%02lld.%02lld", m, s, cs);
}

static int terminal_columns(void)
{
    struct winsize ws;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}

/* The end of text that fits in cols columns, counting one column a
 * character: a wrapped live line could not be redrawn in place. */
static const char *tail_fitting(const char *text, int cols)
{
    const char *p = text + strlen(text);
    int chars = 0;
    while (p > text) {
        const char *q = p - 1;
        while (q > text && ((unsigned char)*q & 0xC0) == 0x80)
            q--;
        if (++chars > cols)
            break;
        p = q;
    }
    return p;
}

static void draw_live(struct output *o)
{
    if (!o->show_live || !o->live_text[0])
        return;
    fputs(CLEAR_LINE, stdout);
    fputs(tail_fitting(o->live_text, terminal_columns() - 1), stdout);
    memcpy(o->drawn_text, o->live_text, sizeof o->drawn_text);
    o->live_drawn = 1;
}

void output_clear_live(struct output *o)
{
    if (!o->live_drawn)
        return;
    fputs(CLEAR_LINE, stdout);
    fflush(stdout);
    o->live_drawn = 0;
}

static void print_final(struct output *o, int64_t t0, int64_t t1, const char *text)
{
    char a[32], b[32];
    format_clock(t0, a, sizeof a);
    format_clock(t1, b, sizeof b);
    if (o->terminal)
        fputs(CLEAR_LINE, stdout);
    o->live_drawn = 0;
    printf("[%s -> %s] %s\n", a, b, text);
}

/* For other programs to read: one line a final, nothing around it. */
static void print_text(const char *text)
{
    size_t n;
    text = shown_text(text, &n);
    if (!n)
        return;
    for (size_t i = 0; i < n; i++)
        putchar(text[i] == '\n' || text[i] == '\r' ? ' ' : text[i]);
    putchar('\n');
}

/* A final's WebVTT cue; with result_detail its words carry their times
 * into the cue. Without memory for them the cue is the plain text. */
static void add_vtt_cue(struct output *o, yyjson_val *seg, int64_t t0, int64_t t1,
                        const char *text)
{
    yyjson_val *list = yyjson_obj_get(seg, "words");
    size_t n = yyjson_is_arr(list) ? yyjson_arr_size(list) : 0;
    struct subtitle_word *words = n ? malloc(n * sizeof *words) : NULL;
    size_t k = 0;
    if (words) {
        yyjson_val *w;
        size_t i, max;
        yyjson_arr_foreach(list, i, max, w) {
            const char *word = yyjson_get_str(yyjson_obj_get(w, "text"));
            if (word)
                words[k++] = (struct subtitle_word){word, int_field(w, "t0_ms", t0)};
        }
    }
    subtitle_add_words(&o->vtt, t0, t1, text, words, k);
    free(words);
}

static void take_segment(struct output *o, yyjson_val *seg)
{
    const char *text = yyjson_get_str(yyjson_obj_get(seg, "text"));
    int64_t id = int_field(seg, "id", 0);
    if (!text)
        return;
    if (!yyjson_get_bool(yyjson_obj_get(seg, "final"))) {
        o->live_id = id;
        snprintf(o->live_text, sizeof o->live_text, "%s", text);
        return;
    }
    int64_t t0 = int_field(seg, "t0_ms", 0), t1 = int_field(seg, "t1_ms", 0);
    o->finals++;
    if (id == o->live_id)
        o->live_text[0] = '\0';
    if (o->mode == OUTPUT_LINES)
        print_final(o, t0, t1, text);
    else if (o->mode == OUTPUT_TEXT)
        print_text(text);
    subtitle_add(&o->srt, t0, t1, text);
    add_vtt_cue(o, seg, t0, t1, text);
}

static void take_stats(struct output *o, yyjson_val *stats)
{
    o->processed_ms = int_field(stats, "processed_ms", o->processed_ms);
    o->step_ms = int_field(stats, "step_ms", o->step_ms);
    /* The utterance closed without a final we saw (nothing was said). */
    yyjson_val *live = yyjson_obj_get(stats, "live");
    if (yyjson_is_bool(live) && !yyjson_get_bool(live))
        o->live_text[0] = '\0';
}

int output_document(struct output *o, const char *text)
{
    yyjson_doc *doc = yyjson_read(text, strlen(text), 0);
    yyjson_val *root = yyjson_doc_get_root(doc);
    yyjson_val *stats = yyjson_obj_get(root, "stats");
    if (!yyjson_is_obj(stats)) {
        yyjson_doc_free(doc);
        return -1;
    }
    o->documents++;
    if (o->mode == OUTPUT_JSON && int_field(root, "count", 0) > 0)
        puts(text);
    yyjson_val *seg;
    size_t i, n;
    yyjson_arr_foreach(yyjson_obj_get(root, "segments"), i, n, seg)
        take_segment(o, seg);
    take_stats(o, stats);
    /* Redrawn only when it changed, so that a slow terminal keeps up. */
    if (!o->live_text[0])
        output_clear_live(o);
    else if (!o->live_drawn || strcmp(o->live_text, o->drawn_text) != 0)
        draw_live(o);
    fflush(stdout);
    yyjson_doc_free(o->last_doc);
    o->last_doc = doc;
    return 0;
}

void output_keep_running(struct output *o)
{
    if (!o->last_doc)
        return;
    yyjson_doc_free(o->running_doc);
    o->running_doc = o->last_doc;  /* taken over: the next document replaces it */
    o->last_doc = NULL;
}

/* Read bare, a count of dropped samples looks like lost audio: a stream
 * longer than the ring overwrites its old audio, already decoded, all the
 * time. Of the overwritten samples those never decoded are lost_samples. */
static void describe_dropped(int64_t dropped, int64_t lost, char *note, size_t len)
{
    if (dropped <= 0)
        return;
    int64_t decoded = dropped > lost ? dropped - lost : 0;
    if (lost <= 0)
        snprintf(note, len, " (the ring overwrote %lld already decoded samples; none was lost)",
                 (long long)decoded);
    else
        snprintf(note, len, " (the ring overwrote %lld already decoded samples and %lld never "
                            "decoded: see lost_samples)", (long long)decoded, (long long)lost);
}

void output_print_stats(const struct output *o, FILE *f, int64_t audio_ms)
{
    yyjson_val *stats = yyjson_obj_get(yyjson_doc_get_root(o->last_doc), "stats");
    yyjson_val *running = yyjson_obj_get(yyjson_doc_get_root(o->running_doc), "stats");
    if (!stats)
        return;
    fputs("stream statistics:\n", f);
    yyjson_val *key, *val;
    size_t i, n;
    yyjson_obj_foreach(stats, i, n, key, val) {
        const char *name = yyjson_get_str(key);
        if (!strcmp(name, "audio_ms") || !strcmp(name, "processed_ms")) {
            fprintf(f, "  %-18s %lld\n", name, (long long)audio_ms);
            continue;
        }
        /* val steps the walk: the shown value is another variable */
        yyjson_val *shown = val;
        yyjson_val *before = yyjson_obj_get(running, name);
        if (before && (!strcmp(name, "gate") || !strcmp(name, "gate_note")))
            shown = before;
        if (yyjson_is_str(shown)) {
            fprintf(f, "  %-18s %s\n", name, yyjson_get_str(shown));
            continue;
        }
        char *value = yyjson_val_write(shown, 0, NULL);
        char note[160] = "";
        if (!strcmp(name, "dropped_samples"))
            describe_dropped(yyjson_get_sint(val), int_field(stats, "lost_samples", 0), note,
                             sizeof note);
        fprintf(f, "  %-18s %s%s\n", name, value ? value : "?", note);
        free(value);
    }
}

void output_free(struct output *o)
{
    yyjson_doc_free(o->last_doc);
    o->last_doc = NULL;
    yyjson_doc_free(o->running_doc);
    o->running_doc = NULL;
}
