/* Option parsing for tarnovox-stream. Every value is checked here, before
 * any model loads, so that a typo costs no waiting. */
#include "options.h"

#include "models.h"

#include <tarnovox.h>

#include <errno.h>
#include <getopt.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum {
    OPT_FAST = 256, OPT_JSON, OPT_SRT, OPT_VTT, OPT_STATS, OPT_FORMAT, OPT_RATE,
    OPT_STEP, OPT_LENGTH, OPT_MAX_UTT, OPT_THREADS, OPT_MAX_TOKENS, OPT_VAD,
    OPT_VAD_MODEL, OPT_VAD_THRESHOLD, OPT_ENERGY_THRESHOLD, OPT_VAD_PAD, OPT_LOG,
    OPT_ENDPOINT, OPT_SPLIT_CONTEXT, OPT_SPARSE_LIVE, OPT_CHANNELS, OPT_TEXT, OPT_MIC,
    OPT_LIST_DEVICES, OPT_LIST_MODELS
};

/* The recogniser's and the speech gate's settings: every host takes them
 * under these names. */
const struct option LIBRARY_OPTIONS[] = {
    {"model", required_argument, NULL, 'm'},
    {"language", required_argument, NULL, 'l'},
    {"step-ms", required_argument, NULL, OPT_STEP},
    {"length-ms", required_argument, NULL, OPT_LENGTH},
    {"max-utterance-ms", required_argument, NULL, OPT_MAX_UTT},
    {"threads", required_argument, NULL, OPT_THREADS},
    {"max-tokens", required_argument, NULL, OPT_MAX_TOKENS},
    {"vad", required_argument, NULL, OPT_VAD},
    {"vad-model", required_argument, NULL, OPT_VAD_MODEL},
    {"vad-threshold", required_argument, NULL, OPT_VAD_THRESHOLD},
    {"energy-threshold", required_argument, NULL, OPT_ENERGY_THRESHOLD},
    {"vad-pad-ms", required_argument, NULL, OPT_VAD_PAD},
    {"log", no_argument, NULL, OPT_LOG},
    {"endpoint-ms", required_argument, NULL, OPT_ENDPOINT},
    {"split-context", required_argument, NULL, OPT_SPLIT_CONTEXT},
    {"sparse-live-ms", required_argument, NULL, OPT_SPARSE_LIVE},
    {NULL, 0, NULL, 0},
};

/* The options of tarnovox-stream alone. The all-zero last entry is what join_options and
   getopt_long stop at. */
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

/* Copies a, then b, and closes the result with a zero entry. One slot is always held back for that
   entry, so options that do not fit are dropped; out_len must be at least 1. The count returned
   leaves the closing entry out. */
size_t join_options(const struct option *a, const struct option *b, struct option *out,
                    size_t out_len)
{
    size_t n = 0;
    for (const struct option *t = a; t->name; t++)
        if (n + 1 < out_len)
            out[n++] = *t;
    for (const struct option *t = b; t->name; t++)
        if (n + 1 < out_len)
            out[n++] = *t;
    memset(&out[n], 0, sizeof out[n]);
    return n;
}

void print_library_help(FILE *out, const char *after_model, const char *threads_default)
{
    fprintf(out,
"Recogniser:\n"
"  -m, --model MODEL        whisper.cpp model: a path, or a file name looked for\n"
"                           in the model folders (default: $TARNOVOX_MODEL, else\n"
"                           %s)\n"
"%s"
"  -l, --language CODE      spoken language, e.g. en, de, or auto to detect\n"
"                           (default: $TARNOVOX_LANGUAGE, else auto)\n"
"      --step-ms N          decode step, 50..10000 (default 500)\n"
"      --length-ms N        utterance length bound, 1000..30000 (default 5000)\n"
"      --max-utterance-ms N split utterances longer than N, 1000..30000\n"
"                           (default 10000; with --length-ms, that bound)\n"
"      --endpoint-ms N      end an utterance after N ms without speech,\n"
"                           0..5000; 0 waits for a whole silent step (default 300)\n"
"      --split-context 0|1  decode the utterance after a length cut with the end\n"
"                           of the text before it as a prompt (default 0)\n"
"      --sparse-live-ms N   past N ms, live results every other step; 0: every\n"
"                           step (default 2500)\n"
"      --threads N          decoder threads, 1..256 (default: %s)\n"
"      --max-tokens N       tokens per decode, 1..10000 (default 256)\n"
"Speech gate:\n"
"      --vad MODE           silero, energy or off (default: silero when its\n"
"                           model is beside the whisper model, else energy)\n"
"      --vad-model PATH     Silero model file (implies --vad silero)\n"
"      --vad-threshold X    Silero speech probability, 0..1 (default 0.5)\n"
"      --energy-threshold X energy gate level, 0..1 (default 0.008)\n"
"      --vad-pad-ms N       audio kept before speech starts, 0..2000 (default 100)\n",
        DEFAULT_MODEL_NAME, after_model, threads_default);
}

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
"\n"
"Input:\n"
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
"                           standard output)\n"
"      --stats              print the stream's statistics on stderr at the end\n"
"      --log                keep whisper.cpp's and the sound system's log\n"
"                           output on stderr\n");
    print_library_help(stdout,
"      --list-models        show the model folders, what is in them and the\n"
"                           model that would be used, and exit\n",
                       "CPUs, at most 16");
    printf(
"\n"
"  -h, --help               show this help and exit\n"
"  -V, --version            show the program and library versions and exit\n"
"\n"
"Ctrl-C or SIGTERM stops feeding and prints what the stream still holds;\n"
"the exit status is then 130 or 143. A stream without any final result says\n"
"\"no speech found\" on stderr. Errors exit with 1, bad usage with 2.\n");
}

void init_options(struct options *o)
{
    memset(o, 0, sizeof *o);
    o->vad = VAD_DEFAULT;
    o->format = RAW_S16LE;
    o->rate = 16000;
    o->channels = 1;
    o->step_ms = o->length_ms = o->max_utterance_ms = -1;
    o->threads = o->max_tokens = o->vad_pad_ms = -1;
    o->endpoint_ms = o->split_context = o->sparse_live_ms = -1;
    o->vad_threshold = o->energy_threshold = -1.0;
}

/* Reads a whole decimal number within lo..hi, both included; out is left alone on failure. The
   bounds must fit an int, as the cast relies on them. */
int parse_int_in(const char *text, long lo, long hi, int *out)
{
    char *end;
    /* strtol reports overflow only through errno and does not clear it on success, so an old value
       would look like a failure. */
    errno = 0;
    long v = strtol(text, &end, 10);
    /* end == text catches an empty value or one without digits, and *end catches a tail, as in
       "16k". */
    if (errno || end == text || *end || v < lo || v > hi)
        return -1;
    *out = (int)v;
    return 0;
}

static int parse_real_in(const char *text, double lo, double hi, double *out)
{
    char *end;
    errno = 0;
    double v = strtod(text, &end);
    if (errno || end == text || *end || !isfinite(v) || v < lo || v > hi)
        return -1;
    *out = v;
    return 0;
}

/* Codes are what whisper.cpp knows ("en", "yue", "english") or "auto";
 * whether the recogniser knows this one is only learnt at the first decode. */
static int language_looks_valid(const char *text)
{
    size_t n = strlen(text);
    /* Only 2 to 31 ASCII letters pass, whatever the locale, so "e" and "en-US" are both refused
       here. */
    if (n < 2 || n > 31)
        return 0;
    for (size_t i = 0; i < n; i++)
        if (!((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= 'A' && text[i] <= 'Z')))
            return 0;
    return 1;
}

static int parse_vad_mode(const char *text, enum vad_mode *out)
{
    if (!strcmp(text, "silero"))
        *out = VAD_SILERO;
    else if (!strcmp(text, "energy"))
        *out = VAD_ENERGY;
    else if (!strcmp(text, "off"))
        *out = VAD_OFF;
    else
        return -1;
    return 0;
}

/* Names must match exactly, in lower case; out keeps its value when neither does. */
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

/* Returns PARSE_ERROR every time, so that a caller can write the message and leave in one
   statement. */
static enum parse_result bad_value(char *err, size_t len, const char *opt,
                                   const char *value, const char *expected)
{
    snprintf(err, len, "invalid value '%s' for --%s: expected %s", value, opt, expected);
    return PARSE_ERROR;
}

/* One option with its argument; the name is for messages. */
enum parse_result apply_option(int id, const char *arg, struct options *o,
                                      char *err, size_t len)
{
    switch (id) {
    case 'm': o->model = arg; break;
    case 'l':
        if (!language_looks_valid(arg))
            return bad_value(err, len, "language", arg, "a language code such as en, or auto");
        o->language = arg;
        break;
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
    case OPT_LOG: o->keep_logs = 1; break;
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
    case OPT_STEP:
        if (parse_int_in(arg, 50, 10000, &o->step_ms))
            return bad_value(err, len, "step-ms", arg, "an integer from 50 to 10000");
        break;
    case OPT_LENGTH:
        if (parse_int_in(arg, 1000, 30000, &o->length_ms))
            return bad_value(err, len, "length-ms", arg, "an integer from 1000 to 30000");
        break;
    case OPT_MAX_UTT:
        if (parse_int_in(arg, 1000, 30000, &o->max_utterance_ms))
            return bad_value(err, len, "max-utterance-ms", arg, "an integer from 1000 to 30000");
        break;
    case OPT_THREADS:
        if (parse_int_in(arg, 1, 256, &o->threads))
            return bad_value(err, len, "threads", arg, "an integer from 1 to 256");
        break;
    case OPT_MAX_TOKENS:
        if (parse_int_in(arg, 1, 10000, &o->max_tokens))
            return bad_value(err, len, "max-tokens", arg, "an integer from 1 to 10000");
        break;
    case OPT_VAD_PAD:
        if (parse_int_in(arg, 0, 2000, &o->vad_pad_ms))
            return bad_value(err, len, "vad-pad-ms", arg, "an integer from 0 to 2000");
        break;
    case OPT_ENDPOINT:
        if (parse_int_in(arg, 0, 5000, &o->endpoint_ms))
            return bad_value(err, len, "endpoint-ms", arg, "an integer from 0 to 5000");
        break;
    case OPT_SPLIT_CONTEXT:
        if (parse_int_in(arg, 0, 1, &o->split_context))
            return bad_value(err, len, "split-context", arg, "0 or 1");
        break;
    case OPT_SPARSE_LIVE:
        if (parse_int_in(arg, 0, 30000, &o->sparse_live_ms))
            return bad_value(err, len, "sparse-live-ms", arg, "an integer from 0 to 30000");
        break;
    case OPT_VAD_THRESHOLD:
        if (parse_real_in(arg, 0.0, 1.0, &o->vad_threshold))
            return bad_value(err, len, "vad-threshold", arg, "a number from 0 to 1");
        break;
    case OPT_ENERGY_THRESHOLD:
        if (parse_real_in(arg, 0.0, 1.0, &o->energy_threshold))
            return bad_value(err, len, "energy-threshold", arg, "a number from 0 to 1");
        break;
    case OPT_VAD:
        if (parse_vad_mode(arg, &o->vad))
            return bad_value(err, len, "vad", arg, "silero, energy or off");
        break;
    case OPT_VAD_MODEL: o->vad_model = arg; break;
    }
    return PARSE_RUN;
}

/* Two writers on one standard output would interleave into something no
 * reader can take apart. */
static int check_standard_output(const struct options *o, char *err, size_t len)
{
    /* One slot for each of the four tests below; another writer to standard output needs a larger
       array. */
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
    /* With three or more writers only the first two are named, which is enough to show the clash. */
    snprintf(err, len, "%s and %s would both write to standard output", users[0], users[1]);
    return -1;
}

enum parse_result check_library_options(struct options *o, char *err, size_t len)
{
    if (o->vad_model && o->vad == VAD_DEFAULT)
        o->vad = VAD_SILERO;
    if (o->vad_model && o->vad != VAD_SILERO) {
        snprintf(err, len, "--vad-model needs --vad silero");
        return PARSE_ERROR;
    }
    return PARSE_RUN;
}

static enum parse_result check_combination(struct options *o, char *err, size_t len)
{
    if (check_library_options(o, err, len) == PARSE_ERROR)
        return PARSE_ERROR;
    /* A file or a capture device is not raw input, so these options would have no effect there;
       they are refused instead of ignored. o->source must be settled by now. */
    if (o->raw_options_given && o->source != INPUT_STDIN) {
        snprintf(err, len, "--format, --rate and --channels describe raw standard input (-), "
                           "not %s", o->source == INPUT_MIC ? "a capture device" : "a file");
        return PARSE_ERROR;
    }
    if (check_standard_output(o, err, len))
        return PARSE_ERROR;
    /* Compares the names as text, so two spellings of one path pass. "-" given twice never gets
       here, as the check above has already refused it. */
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
    /* Ids from OPT_FAST up belong to long options only: --fast=1 leaves OPT_FAST in opt and is
       reported as taking no value. */
    if (opt >= OPT_FAST)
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
    /* Moving optind past the word makes getopt_long go on behind it. A word that starts with '-'
       is left alone, so in "--mic --json" the second stays an option. An empty word is taken, and
       take_input refuses it. */
    if (!o->device && optind < argc && argv[optind][0] != '-')
        o->device = argv[optind++];
}

/* Runs once getopt_long is done, when optind stands at the first word that is not an option.
   Exactly one such word is wanted, or none with --mic. */
static enum parse_result take_input(int argc, char **argv, struct options *o,
                                    char *err, size_t len)
{
    if (o->source == INPUT_MIC) {
        /* An empty name, as from --mic= or an unset shell variable in quotes, is refused here so
           that it does not reach the device lookup. */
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
    /* strcmp gives 0 for an exact "-", which selects standard input; everything else is taken as a
       file name and is not opened here. */
    o->source = strcmp(o->input, "-") ? INPUT_FILE : INPUT_STDIN;
    return PARSE_RUN;
}

enum parse_result parse_options(int argc, char **argv, struct options *o,
                                char *err, size_t len)
{
    struct option all[sizeof LIBRARY_OPTIONS / sizeof LIBRARY_OPTIONS[0] +
                      sizeof STREAM_OPTIONS / sizeof STREAM_OPTIONS[0]];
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
        if (apply_option(id, optarg, o, err, len) == PARSE_ERROR)
            return PARSE_ERROR;
        if (id == OPT_MIC)
            take_device_word(argc, argv, o);
    }
    if (o->list != LIST_NONE)
        return PARSE_RUN;
    if (take_input(argc, argv, o, err, len) == PARSE_ERROR)
        return PARSE_ERROR;
    return check_combination(o, err, len);
}

static void export_int(const char *name, int value)
{
    char text[32];
    if (value < 0)
        return;
    snprintf(text, sizeof text, "%d", value);
    setenv(name, text, 1);
}

static void export_real(const char *name, double value)
{
    char text[64];
    if (value < 0)
        return;
    snprintf(text, sizeof text, "%.9g", value);
    setenv(name, text, 1);
}

/* The library has no switch for the energy gate: it takes it whenever the
 * Silero model cannot be loaded, so energy points the model nowhere. */
static void export_gate(const struct options *o)
{
    switch (o->vad) {
    case VAD_DEFAULT:
        break;
    case VAD_SILERO:
        setenv("TARNOVOX_VAD", "1", 1);
        if (o->vad_model)
            setenv("TARNOVOX_VAD_MODEL", o->vad_model, 1);
        break;
    case VAD_ENERGY:
        setenv("TARNOVOX_VAD", "1", 1);
        setenv("TARNOVOX_VAD_MODEL", "/nonexistent/tarnovox-energy-gate", 1);
        break;
    case VAD_OFF:
        setenv("TARNOVOX_VAD", "0", 1);
        break;
    }
}

/* A host default yields to the environment: setenv without overwriting. */
static void export_default(const char *name, int value)
{
    char text[32];
    snprintf(text, sizeof text, "%d", value);
    setenv(name, text, 0);
}

void export_options(const struct options *o)
{
    if (o->language)
        setenv("TARNOVOX_LANGUAGE", o->language, 1);
    export_int("TARNOVOX_MAX_UTTERANCE_MS", o->max_utterance_ms);
    /* --length-ms alone bounds the utterances, as the library derives it */
    if (o->max_utterance_ms < 0 && o->length_ms < 0)
        export_default("TARNOVOX_MAX_UTTERANCE_MS", HOST_MAX_UTTERANCE_MS);
    export_int("TARNOVOX_ENDPOINT_MS", o->endpoint_ms);
    export_default("TARNOVOX_ENDPOINT_MS", HOST_ENDPOINT_MS);
    export_int("TARNOVOX_SPLIT_CONTEXT", o->split_context);
    export_default("TARNOVOX_SPLIT_CONTEXT", HOST_SPLIT_CONTEXT);
    export_int("TARNOVOX_SPARSE_LIVE_MS", o->sparse_live_ms);
    export_default("TARNOVOX_SPARSE_LIVE_MS", HOST_SPARSE_LIVE_MS);
    export_int("TARNOVOX_THREADS", o->threads);
    export_int("TARNOVOX_MAX_TOKENS", o->max_tokens);
    export_int("TARNOVOX_VAD_PAD_MS", o->vad_pad_ms);
    export_real("TARNOVOX_VAD_THRESHOLD", o->vad_threshold);
    export_real("TARNOVOX_ENERGY_THRESHOLD", o->energy_threshold);
    if (o->keep_logs)
        setenv("TARNOVOX_LOG", "1", 1);
    export_gate(o);
}
