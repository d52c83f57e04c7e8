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
 * that a second Ctrl-C ends a stop that takes too long. A hang-up of the
 * terminal stops as SIGTERM does: the subtitle files and a pipe still get
 * what the stream holds. */
static void install_signal_handlers(void)
{
    static const int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < sizeof STOP_SIGNALS / sizeof STOP_SIGNALS[0]; i++)
        sigaction(STOP_SIGNALS[i], &sa, NULL);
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

/* The library checks the model and the VAD model files (a FIFO or a device
 * is refused at once, not waited on); whisper.cpp prints its own lines
 * when a model fails to load, and the error is reported once, as ours
 * (--log shows them). */
static int load_model(struct session *s, char *err, size_t len)
{
    options_model_params(s->opt, default_threads(), &s->model_params);
    int saved = s->model_params.keep_logs ? -1 : stderr_hide();
    int rc = open_model(s->model, &s->model_params, &s->loaded, err, len);
    stderr_restore(saved);
    return rc == TARNOVOX_OK ? 0 : -1;
}

/* A file is opened before the model loads, so that a wrong name is told at
 * once; standard input and a capture device after it, as their first read
 * may wait for audio that a bad model would have kept waiting. */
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
    if (o->source == INPUT_FILE && !(s->src = open_input(o, err, len)))
        return -1;
    if (load_model(s, err, len))
        return -1;
    if (!s->src && !(s->src = open_input(o, err, len)))
        return -1;
    init_display(s);
    return 0;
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

/* The stream is made just before the feeding starts, as its clock, which
 * its results' latencies are measured by, starts with it; the subtitle
 * files are made once nothing about the model or the gate can fail. */
static int start_stream(struct session *s, char *err, size_t len)
{
    const struct options *o = s->opt;
    struct tarnovox_params p;
    struct tarnovox_error e;
    char warning[512];
    /* the options passed the table as they were parsed */
    if (options_stream_params(o, &p, &e) != TARNOVOX_OK) {
        snprintf(err, len, "%s", e.text);
        return -1;
    }
    int saved = s->model_params.keep_logs ? -1 : stderr_hide();
    int rc = open_stream_on(s->loaded, &s->model_params, &p, o->vad == VAD_SILERO, &s->stream,
                            warning, sizeof warning, err, len);
    stderr_restore(saved);
    if (rc != TARNOVOX_OK)
        return -1;
    if (warning[0])
        fprintf(stderr, "tarnovox-stream: %s\n", warning);
    return open_subtitles(&s->out, o, err, len);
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
    tarnovox_model_release(s.loaded);  /* the stream holds a reference of its own */
    output_free(&s.out);
    audio_close(s.src);
    if (rc != 0)
        return EXIT_RUN_ERROR;
    return stop_signal ? 128 + stop_signal : 0;
}
