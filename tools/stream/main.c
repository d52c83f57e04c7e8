/* tarnovox-stream: transcribes an audio file, standard input or a capture
 * device live through libtarnovox and prints the results as text, JSON
 * lines or subtitles. Everything that can fail before the model loads is
 * checked first, so that a mistake is reported at once. */
#define _GNU_SOURCE /* sched_getaffinity: the processors this process may use */
#include "microphone.h"
#include "../common/models.h"
#include "../common/open_stream.h"
#include "quiet.h"
#include "session.h"
#include "stream_options.h"
#include "../common/wait_policy.h"

#include <tarnovox.h>

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { EXIT_RUN_ERROR = 1, EXIT_USAGE = 2, DEFAULT_THREADS_MAX = 4 };

static void fail(const char *message)
{
    fflush(stdout);
    fprintf(stderr, "tarnovox-stream: %s\n", message);
}

static void on_stop_signal(int sig)
{
    stop_signal = sig;
}

/* No SA_RESTART, so that a blocking wait returns at once; SA_RESETHAND, so
 * that a second Ctrl-C ends a stop that takes too long. */
static void install_signal_handlers(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
}

/* The library would only say that loading failed; this says why. */
static int check_readable(const char *what, const char *path, char *err, size_t len)
{
    struct stat st;
    FILE *f = fopen(path, "rb");
    if (!f) {
        snprintf(err, len, "cannot open %s '%s': %s", what, path, strerror(errno));
        return -1;
    }
    int is_dir = fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode);
    fclose(f);
    if (is_dir) {
        snprintf(err, len, "cannot open %s '%s': %s", what, path, strerror(EISDIR));
        return -1;
    }
    return 0;
}

/* A stream on standard input describes itself; raw options given for it
 * were meant for something else, and its header is the better judge. */
static void warn_ignored_raw_options(const struct options *o, const struct audio_source *src)
{
    if (o->raw_options_given && audio_container(src))
        fprintf(stderr, "tarnovox-stream: warning: standard input is a %s stream; "
                        "--format, --rate and --channels are ignored\n", audio_container(src));
}

static struct audio_source *open_input(const struct options *o, char *err, size_t len)
{
    struct audio_source *src;
    switch (o->source) {
    case INPUT_MIC:
        return audio_open_microphone(o->device, o->keep_logs, err, len);
    case INPUT_STDIN:
        src = audio_open_stdin(o->format, o->rate, o->channels, err, len);
        if (src)
            warn_ignored_raw_options(o, src);
        /* A wrong rate or layout gives made-up words and no other sign. */
        if (src && !audio_container(src) && !o->raw_options_given)
            fprintf(stderr, "tarnovox-stream: reading raw s16le, 16000 Hz, mono; "
                            "use --format/--rate/--channels if that is wrong\n");
        return src;
    case INPUT_FILE:
        break;
    }
    return audio_open_file(o->input, err, len);
}

static int open_subtitles(struct output *out, const struct options *o, char *err, size_t len)
{
    if (o->srt_path && subtitle_open(&out->srt, o->srt_path, SUBTITLE_SRT, err, len))
        return -1;
    if (o->vtt_path && subtitle_open(&out->vtt, o->vtt_path, SUBTITLE_VTT, err, len))
        return -1;
    return 0;
}

static int same_terminal(int a, int b)
{
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

static enum output_mode output_mode(const struct options *o)
{
    if (o->json)
        return OUTPUT_JSON;
    if (o->text)
        return OUTPUT_TEXT;
    if ((o->srt_path && !strcmp(o->srt_path, "-")) || (o->vtt_path && !strcmp(o->vtt_path, "-")))
        return OUTPUT_NONE;
    return OUTPUT_LINES;
}

/* The bar and the live line would overwrite each other on one terminal;
 * at --fast speed the bar is the more useful of the two. */
static void init_display(struct session *s)
{
    const struct options *o = s->opt;
    int out_tty = isatty(STDOUT_FILENO), err_tty = isatty(STDERR_FILENO);
    int bar = o->fast && err_tty && o->source == INPUT_FILE;
    progress_init(&s->bar, bar, audio_length_ms(s->src), monotonic_us());
    int live = out_tty && !(s->bar.enabled && same_terminal(STDOUT_FILENO, STDERR_FILENO));
    output_init(&s->out, output_mode(o), out_tty, live);
}

/* Stops the stream and prints what the stop decoded from the open
 * utterance. */
static void finish_stream(struct session *s)
{
    session_poll(s);  /* the stream's figures as it ran, gate and audio included */
    output_keep_running(&s->out);
    progress_clear(&s->bar);
    tarnovox_stream_stop(s->stream);
    s->stopped = 1;
    session_poll(s);
    output_clear_live(&s->out);
}

static int prepare(struct session *s, const struct options *o, char *err, size_t len)
{
    /* the language the stream will hear, for the default model's choice */
    struct tarnovox_params p;
    struct tarnovox_error e;
    if (options_stream_params(o, &p, &e) != TARNOVOX_OK) {
        snprintf(err, len, "%s", e.text);
        return -1;
    }
    char note[512];
    if (model_find(o->model, o->download, p.language, s->model, sizeof s->model, note,
                   sizeof note, err, len))
        return -1;
    if (note[0])
        fprintf(stderr, "tarnovox-stream: note: %s\n", note);
    if (check_readable("model", s->model, err, len))
        return -1;
    if (o->vad_model && check_readable("VAD model", o->vad_model, err, len))
        return -1;
    s->src = open_input(o, err, len);
    if (!s->src)
        return -1;
    init_display(s);
    return open_subtitles(&s->out, o, err, len);
}

static int close_outputs(struct session *s, char *err, size_t len)
{
    int rc = subtitle_close(&s->out.srt, err, len);
    if (subtitle_close(&s->out.vtt, err, len))
        rc = -1;
    if (fflush(stdout) != 0 || ferror(stdout)) {
        snprintf(err, len, "writing standard output failed");
        rc = -1;
    }
    return rc;
}

/* Four threads at most: a decode of one stream gains little from more, and
 * fewer leave room for whatever else the machine runs. */
static int default_threads(void)
{
    cpu_set_t set;
    int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    if (n <= 0)
        n = (int)sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1 : n > DEFAULT_THREADS_MAX ? DEFAULT_THREADS_MAX : n;
}

/* whisper.cpp prints its own lines when a model fails to load; the error
 * is reported once, as ours, and --log shows them. */
static int start_stream(struct session *s, char *err, size_t len)
{
    const struct options *o = s->opt;
    struct tarnovox_params p;
    struct tarnovox_model_params mp;
    struct tarnovox_error e;
    char warning[512];
    /* the options passed the table as they were parsed */
    if (options_stream_params(o, &p, &e) != TARNOVOX_OK) {
        snprintf(err, len, "%s", e.text);
        return -1;
    }
    options_model_params(o, default_threads(), &mp);
    int saved = mp.keep_logs ? -1 : stderr_hide();
    int rc = open_stream(s->model, &mp, &p, o->vad == VAD_SILERO, &s->stream, warning,
                         sizeof warning, err, len);
    stderr_restore(saved);
    if (rc != TARNOVOX_OK)
        return -1;
    if (warning[0])
        fprintf(stderr, "tarnovox-stream: %s\n", warning);
    return 0;
}

static int run(struct session *s, char *err, size_t len)
{
    const struct options *o = s->opt;
    install_signal_handlers();
    if (start_stream(s, err, len))
        return -1;
    session_poll(s);  /* the bar shows from the start, however short the input */
    int rc = session_feed(s, err, len);
    finish_stream(s);  /* the stop decodes whatever audio still waits */
    /* Silence and no output look alike in a pipe; this tells them apart. */
    if (rc == 0 && s->out.finals == 0) {
        fflush(stdout);
        fputs("tarnovox-stream: no speech found\n", stderr);
    }
    if (o->stats)
        output_print_stats(&s->out, stderr, s->written / 16);
    return rc;
}

static int print_listing(const struct options *o)
{
    char err[1024] = "";
    if (o->list == LIST_MODELS) {
        /* the model a run with these options would load */
        struct tarnovox_params p;
        struct tarnovox_error e;
        if (options_stream_params(o, &p, &e) != TARNOVOX_OK) {
            fail(e.text);
            return EXIT_RUN_ERROR;
        }
        model_list(o->model, p.language, stdout);
    } else if (microphone_list(stdout, o->keep_logs, err, sizeof err)) {
        fail(err);
        return EXIT_RUN_ERROR;
    }
    return fflush(stdout) == 0 ? 0 : EXIT_RUN_ERROR;
}

int main(int argc, char **argv)
{
    sleep_while_waiting(argv);
    char err[1024] = "";
    struct options opt;
    enum parse_result parsed = parse_options(argc, argv, &opt, err, sizeof err);
    if (parsed == PARSE_EXIT_OK)
        return fflush(stdout) == 0 ? 0 : EXIT_RUN_ERROR;
    if (parsed == PARSE_ERROR) {
        fail(err);
        return EXIT_USAGE;
    }
    if (parsed == PARSE_FAILED) {
        fail(err);
        return EXIT_RUN_ERROR;
    }

    if (opt.list != LIST_NONE)
        return print_listing(&opt);

    struct session s;
    memset(&s, 0, sizeof s);
    s.opt = &opt;
    int rc = prepare(&s, &opt, err, sizeof err);
    if (rc == 0)
        rc = run(&s, err, sizeof err);
    if (rc != 0)
        fail(err);
    char close_err[1024];
    if (close_outputs(&s, close_err, sizeof close_err) && rc == 0) {
        fail(close_err);
        rc = -1;
    }
    tarnovox_stream_destroy(s.stream);
    output_free(&s.out);
    audio_close(s.src);
    if (rc != 0)
        return EXIT_RUN_ERROR;
    return stop_signal ? 128 + stop_signal : 0;
}
