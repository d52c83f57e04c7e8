/* tarnovox-stream's command line: its own options, its help, and the
 * input and output checks, over the library options every host takes. */
#include "stream_options.h"

#include <tarnovox.h>

#include <getopt.h>
#include <stdio.h>
#include <string.h>

enum {
    OPT_FAST = STREAM_OPTION_ID_FIRST, OPT_JSON, OPT_SRT, OPT_VTT, OPT_STATS, OPT_FORMAT,
    OPT_RATE, OPT_CHANNELS, OPT_TEXT, OPT_MIC, OPT_LIST_DEVICES, OPT_LIST_MODELS
};

static const struct option STREAM_OPTIONS[] = {
    {"fast", no_argument, NULL, OPT_FAST},
    {"json", no_argument, NULL, OPT_JSON},
    {"text", no_argument, NULL, OPT_TEXT},
    {"srt", required_argument, NULL, OPT_SRT},
    {"vtt", required_argument, NULL, OPT_VTT},
    {"stats", no_argument, NULL, OPT_STATS},
    {"format", required_argument, NULL, OPT_FORMAT},
    {"rate", required_argument, NULL, OPT_RATE},
    {"channels", required_argument, NULL, OPT_CHANNELS},
    {"mic", optional_argument, NULL, OPT_MIC},
    {"list-devices", no_argument, NULL, OPT_LIST_DEVICES},
    {"list-models", no_argument, NULL, OPT_LIST_MODELS},
    {"help", no_argument, NULL, 'h'},
    {"version", no_argument, NULL, 'V'},
    {NULL, 0, NULL, 0},
};

static void print_help(void)
{
    printf(
"Usage: tarnovox-stream [OPTION]... FILE\n"
"       tarnovox-stream [OPTION]... -\n"
"       tarnovox-stream [OPTION]... --mic [DEVICE]\n"
"Transcribes speech live: FILE (WAV, FLAC, OGG, MP3, ... at any rate) is\n"
"played into the recogniser at real-time pace; standard input (-), raw\n"
"samples or a WAV, FLAC or OGG stream, is read as it arrives, e.g.\n"
"  arecord -q -t raw -f S16_LE -r 16000 -c 1 | tarnovox-stream -l en -\n"
"or a capture device is listened to until Ctrl-C.\n"
"\n"
"On a terminal the open utterance is redrawn in place and each final result\n"
"is printed as \"[MM:SS.cc -> MM:SS.cc] text\"; otherwise only final lines.\n"
"Ctrl-C, SIGTERM or a hang-up of the terminal (SIGHUP) stops the feeding and\n"
"prints what the stream still holds.\n"
"\n"
"The defaults are the library's. tarnovox-serve, which runs many streams on\n"
"one machine, sets two of its own: --beam 0, greedy finals, as beam search\n"
"costs each final several decodes' time on its shared scheduler, while the\n"
"one stream of tarnovox-stream has the processors to itself and the beam\n"
"gets more words right (28.9 %% against 33.3 %% word errors in the project's\n"
"docs/benchmarks.md); and --live-min-ms 600 against 800, a first live result\n"
"one step sooner for speech that starts late in the first step. The same\n"
"recording may therefore read differently in the two; give both the same\n"
"--beam and --live-min-ms to compare them.\n"
"\n""Input:\n"
"      --fast               feed FILE as fast as the recogniser keeps up, with a\n"
"                           progress bar when stderr is a terminal\n"
"      --format FMT         raw standard input: s16le (default) or f32le\n"
"      --rate N             raw standard input sample rate, Hz (default 16000)\n"
"      --channels N         raw standard input channels, 1..64, mixed to mono\n"
"                           (default 1)\n"
"      --mic [DEVICE]       capture from the default capture device, or DEVICE\n"
"      --list-devices       list the capture devices and exit\n"
"Output:\n"
"      --json               print each result document as one JSON line\n"
"      --text               print only the final texts, one per line\n"
"      --srt FILE           write the final results as SRT subtitles (- for\n"
"                           standard output)\n"
"      --vtt FILE           write the final results as WebVTT subtitles (- for\n"
"                           standard output); with --words, a timestamp tag\n"
"                           before each word\n"
"      --stats              print the stream's statistics on stderr at the end\n"
"      --log                keep whisper.cpp's and the sound system's log\n"
"                           output on stderr\n");
    print_library_help(stdout,
"      --list-models        show the model folders, what is in them and the\n"
"                           model that would be used, and exit\n",
                       "CPUs, at most 4", NULL);
    printf(
"\n"
"Program:\n"
"  -h, --help               show this help and exit\n"
"  -V, --version            show the program and library versions and exit\n"
"\n"
"Exit status:\n"
"  0    the input was transcribed to its end (one without speech says \"no\n"
"       speech found\" on stderr)\n"
"  1    an error\n"
"  2    bad usage\n"
"  129  stopped by a hang-up of the terminal (SIGHUP)\n"
"  130  stopped by Ctrl-C (SIGINT)\n"
"  143  stopped by SIGTERM\n");
}

static int parse_format(const char *text, enum raw_format *out)
{
    if (!strcmp(text, "s16le"))
        *out = RAW_S16LE;
    else if (!strcmp(text, "f32le"))
        *out = RAW_F32LE;
    else
        return -1;
    return 0;
}

/* One option with its argument: the program's own here, the library's in
 * the options every host shares. */
static enum parse_result apply_stream_option(int id, const char *arg, struct options *o,
                                             char *err, size_t len)
{
    switch (id) {
    case OPT_FAST: o->fast = 1; break;
    case OPT_JSON: o->json = 1; break;
    case OPT_TEXT: o->text = 1; break;
    case OPT_LIST_DEVICES: o->list = LIST_DEVICES; break;
    case OPT_LIST_MODELS: o->list = LIST_MODELS; break;
    case OPT_MIC:
        o->source = INPUT_MIC;
        o->device = arg;
        break;
    case OPT_SRT: o->srt_path = arg; break;
    case OPT_VTT: o->vtt_path = arg; break;
    case OPT_STATS: o->stats = 1; break;
    case OPT_FORMAT:
        o->raw_options_given = 1;
        if (parse_format(arg, &o->format))
            return bad_value(err, len, "format", arg, "s16le or f32le");
        break;
    case OPT_RATE:
        o->raw_options_given = 1;
        if (parse_int_in(arg, 1000, 768000, &o->rate))
            return bad_value(err, len, "rate", arg, "a rate in Hz from 1000 to 768000");
        break;
    case OPT_CHANNELS:
        o->raw_options_given = 1;
        if (parse_int_in(arg, 1, 64, &o->channels))
            return bad_value(err, len, "channels", arg, "an integer from 1 to 64");
        break;
    default:
        return apply_option(id, arg, o, err, len);
    }
    return PARSE_RUN;
}

/* Two writers on one standard output would interleave into something no
 * reader can take apart. */
static int check_standard_output(const struct options *o, char *err, size_t len)
{
    const char *users[4];
    int n = 0;
    if (o->json)
        users[n++] = "--json";
    if (o->text)
        users[n++] = "--text";
    if (o->srt_path && !strcmp(o->srt_path, "-"))
        users[n++] = "--srt -";
    if (o->vtt_path && !strcmp(o->vtt_path, "-"))
        users[n++] = "--vtt -";
    if (n < 2)
        return 0;
    snprintf(err, len, "%s and %s would both write to standard output", users[0], users[1]);
    return -1;
}

static enum parse_result check_combination(struct options *o, char *err, size_t len)
{
    if (check_library_options(o, err, len) == PARSE_ERROR)
        return PARSE_ERROR;
    if (o->raw_options_given && o->source != INPUT_STDIN) {
        snprintf(err, len, "--format, --rate and --channels describe raw standard input (-), "
                           "not %s", o->source == INPUT_MIC ? "a capture device" : "a file");
        return PARSE_ERROR;
    }
    if (check_standard_output(o, err, len))
        return PARSE_ERROR;
    if (o->srt_path && o->vtt_path && !strcmp(o->srt_path, o->vtt_path)) {
        snprintf(err, len, "--srt and --vtt name the same file");
        return PARSE_ERROR;
    }
    return PARSE_RUN;
}

static void print_version(void)
{
    printf("tarnovox-stream %s (libtarnovox %s)\n", TARNOVOX_STREAM_VERSION, tarnovox_version());
}

/* getopt leaves optopt at the short letter, at the option's id when a long
 * flag was given a value, and at 0 for an unknown long option. */
static void report_unknown(const char *arg, int opt, char *err, size_t len)
{
    if (opt >= OPTION_ID_LONG)
        snprintf(err, len, "option '%s' takes no value", arg);
    else if (opt && strncmp(arg, "--", 2) != 0)
        snprintf(err, len, "unknown option '-%c' (see --help)", opt);
    else
        snprintf(err, len, "unknown option '%s' (see --help)", arg);
}

/* getopt takes an optional value only as --mic=DEVICE; the device may also
 * follow as the next word, as the program takes no input file with it. */
static void take_device_word(int argc, char **argv, struct options *o)
{
    if (!o->device && optind < argc && argv[optind][0] != '-')
        o->device = argv[optind++];
}

static enum parse_result take_input(int argc, char **argv, struct options *o,
                                    char *err, size_t len)
{
    if (o->source == INPUT_MIC) {
        if (o->device && !o->device[0])
            return bad_value(err, len, "mic", "", "a capture device name (see --list-devices)");
        if (optind < argc) {
            snprintf(err, len, "--mic takes no input, got '%s'", argv[optind]);
            return PARSE_ERROR;
        }
        return PARSE_RUN;
    }
    if (optind >= argc) {
        snprintf(err, len, "no input given: name an audio file, - for standard input, "
                           "or --mic (see --help)");
        return PARSE_ERROR;
    }
    if (optind + 1 < argc) {
        snprintf(err, len, "one input at a time, got '%s' and '%s'", argv[optind],
                 argv[optind + 1]);
        return PARSE_ERROR;
    }
    o->input = argv[optind];
    o->source = strcmp(o->input, "-") ? INPUT_FILE : INPUT_STDIN;
    return PARSE_RUN;
}

enum parse_result parse_options(int argc, char **argv, struct options *o,
                                char *err, size_t len)
{
    struct option all[64];
    join_options(LIBRARY_OPTIONS, STREAM_OPTIONS, all, sizeof all / sizeof all[0]);
    init_options(o);
    opterr = 0;
    int id;
    while ((id = getopt_long(argc, argv, ":m:l:hV", all, NULL)) != -1) {
        if (id == 'h') {
            print_help();
            return PARSE_EXIT_OK;
        }
        if (id == 'V') {
            print_version();
            return PARSE_EXIT_OK;
        }
        if (id == '?') {
            report_unknown(argv[optind - 1], optopt, err, len);
            return PARSE_ERROR;
        }
        if (id == ':') {
            snprintf(err, len, "option '%s' needs a value", argv[optind - 1]);
            return PARSE_ERROR;
        }
        enum parse_result applied = apply_stream_option(id, optarg, o, err, len);
        if (applied != PARSE_RUN)
            return applied;
        if (id == OPT_MIC)
            take_device_word(argc, argv, o);
    }
    if (o->list != LIST_NONE)
        return PARSE_RUN;
    if (take_input(argc, argv, o, err, len) == PARSE_ERROR)
        return PARSE_ERROR;
    return check_combination(o, err, len);
}

