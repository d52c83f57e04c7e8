/* The library options that every host takes. Every value is checked here, a setting's in the
 * library's own table, before any model loads, so that a typo costs no
 * waiting. */
#include "options.h"

#include "models.h"

#include <tarnovox.h>

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum {
    OPT_STEP = OPTION_ID_LONG, OPT_LENGTH, OPT_MAX_UTT, OPT_THREADS, OPT_MAX_TOKENS, OPT_VAD,
    OPT_VAD_MODEL, OPT_VAD_THRESHOLD, OPT_ENERGY_THRESHOLD, OPT_VAD_PAD, OPT_LOG,
    OPT_ENDPOINT, OPT_SPLIT_CONTEXT, OPT_SPARSE_LIVE, OPT_BEAM, OPT_FALLBACK,
    OPT_FINAL_CONTEXT, OPT_WORDS, OPT_TRANSLATE, OPT_PROMPT, OPT_FULL_CONTEXT, OPT_DOWNLOAD,
    OPT_LIVE_MIN, OPT_PROMPT_GAP, OPT_FRAGMENT_WAIT, OPT_COMMIT_AGREED, OPT_TOKENS_PER_SECOND,
    OPT_LIVE_MODEL
};

/* The recogniser's and the speech gate's settings: every host takes them
 * under these names. */
const struct option LIBRARY_OPTIONS[] = {
    {"model", required_argument, NULL, 'm'},
    {"download", no_argument, NULL, OPT_DOWNLOAD},
    {"language", required_argument, NULL, 'l'},
    {"step-ms", required_argument, NULL, OPT_STEP},
    {"length-ms", required_argument, NULL, OPT_LENGTH},
    {"max-utterance-ms", required_argument, NULL, OPT_MAX_UTT},
    {"threads", required_argument, NULL, OPT_THREADS},
    {"max-tokens", required_argument, NULL, OPT_MAX_TOKENS},
    {"tokens-per-second", required_argument, NULL, OPT_TOKENS_PER_SECOND},
    {"vad", required_argument, NULL, OPT_VAD},
    {"vad-model", required_argument, NULL, OPT_VAD_MODEL},
    {"vad-threshold", required_argument, NULL, OPT_VAD_THRESHOLD},
    {"energy-threshold", required_argument, NULL, OPT_ENERGY_THRESHOLD},
    {"vad-pad-ms", required_argument, NULL, OPT_VAD_PAD},
    {"log", no_argument, NULL, OPT_LOG},
    {"endpoint-ms", required_argument, NULL, OPT_ENDPOINT},
    {"split-context", required_argument, NULL, OPT_SPLIT_CONTEXT},
    {"sparse-live-ms", required_argument, NULL, OPT_SPARSE_LIVE},
    {"live-min-ms", required_argument, NULL, OPT_LIVE_MIN},
    {"finals-prompt-gap-ms", required_argument, NULL, OPT_PROMPT_GAP},
    {"fragment-wait-ms", required_argument, NULL, OPT_FRAGMENT_WAIT},
    {"commit-agreed-ms", required_argument, NULL, OPT_COMMIT_AGREED},
    {"beam", required_argument, NULL, OPT_BEAM},
    {"fallback", required_argument, NULL, OPT_FALLBACK},
    {"final-context-ms", required_argument, NULL, OPT_FINAL_CONTEXT},
    {"final-full-context", required_argument, NULL, OPT_FULL_CONTEXT},
    {"words", no_argument, NULL, OPT_WORDS},
    {"translate", no_argument, NULL, OPT_TRANSLATE},
    {"prompt", required_argument, NULL, OPT_PROMPT},
    {"live-model", required_argument, NULL, OPT_LIVE_MODEL},
    {NULL, 0, NULL, 0},
};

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

/* The library options in the order --help lists them. Those with a setting
 * are checked by the library's table, and --help takes their range and
 * default from it, so that neither can drift from what the library does;
 * the others (setting null) belong to the model or the host. */
struct library_flag {
    int id;
    const char *name;     /* the long option, for messages */
    const char *left;     /* the first column of its help line */
    const char *setting;  /* the table's name for it, or null */
    const char *help;     /* what it does; a setting's range and default follow */
};

static const struct library_flag LIBRARY_FLAGS[] = {
    {'m', "model", "  -m, --model MODEL", NULL,
     "whisper.cpp model: a path, or a name such as base.en looked for in the model "
     "folders, in any case (default: $TARNOVOX_MODEL, else " DEFAULT_MODEL_NAME
     ", English only: for another language the multilingual model of its size)"},
    {OPT_DOWNLOAD, "download", "      --download", NULL,
     "fetch a named model that is not installed yet, with tarnovox-models get"},
    {'l', "language", "  -l, --language CODE", "language",
     "spoken language, e.g. en, de, or auto to detect"},
    {OPT_STEP, "step-ms", "      --step-ms N", "step_ms", "decode step"},
    {OPT_LENGTH, "length-ms", "      --length-ms N", "max_utterance_ms",
     "another name for --max-utterance-ms, which wins over it"},
    {OPT_MAX_UTT, "max-utterance-ms", "      --max-utterance-ms N", "max_utterance_ms",
     "split utterances longer than N"},
    {OPT_ENDPOINT, "endpoint-ms", "      --endpoint-ms N", "endpoint_ms",
     "end an utterance after N ms without speech; 0 waits for a whole silent step"},
    {OPT_SPLIT_CONTEXT, "split-context", "      --split-context 0|1", "split_context",
     "decode the utterance after a length cut with the end of the text before it as a "
     "prompt"},
    {OPT_SPARSE_LIVE, "sparse-live-ms", "      --sparse-live-ms N", "sparse_live_ms",
     "past N ms, live results every other step; 0: every step"},
    {OPT_LIVE_MIN, "live-min-ms", "      --live-min-ms N", "live_min_ms",
     "shortest utterance in ms that gets a live result"},
    {OPT_FRAGMENT_WAIT, "fragment-wait-ms", "      --fragment-wait-ms N", "fragment_wait_ms",
     "an utterance under 1.5 s ends only after N ms without speech, so that a phrase "
     "cut by a pause is decoded with what follows; 0: off"},
    {OPT_COMMIT_AGREED, "commit-agreed-ms", "      --commit-agreed-ms N", "commit_agreed_ms",
     "on speech without pauses, commit the words two live decodes agree on as a final once "
     "they end N ms before the newest audio; 0: off"},
    {OPT_PROMPT_GAP, "finals-prompt-gap-ms", "      --finals-prompt-gap-ms N",
     "finals_prompt_gap_ms",
     "prompt the decode of an utterance that starts within N ms of the last final with "
     "the stream's last finals; 0: off"},
    {OPT_BEAM, "beam", "      --beam N", "beam", "beam width of the decodes of finals; 0: greedy"},
    {OPT_FALLBACK, "fallback", "      --fallback 0|1",
     "fallback", "decode a final that looks failed again at a higher temperature"},
    {OPT_FINAL_CONTEXT, "final-context-ms", "      --final-context-ms N", "final_context_ms",
     "let the final decode hear N ms of the audio before the utterance"},
    {OPT_FULL_CONTEXT, "final-full-context", "      --final-full-context 0|1",
     "final_full_context",
     "run the final decode's encoder over its whole 30 s context: fewer wrong words, "
     "about a second more per final on two threads"},
    {OPT_WORDS, "words", "      --words", "result_detail",
     "give each result the language decoded, a confidence and its words with their times and "
     "confidences"},
    {OPT_TRANSLATE, "translate", "      --translate", "translate",
     "decode speech in another language into English text"},
    {OPT_PROMPT, "prompt", "      --prompt TEXT", "prompt",
     "give every decode TEXT as what came before it: names, jargon"},
    {OPT_LIVE_MODEL, "live-model", "      --live-model MODEL", "live_model",
     "a smaller model (a path or a name, as --model takes) for the live text only; the "
     "finals stay with --model"},
    {OPT_THREADS, "threads", "      --threads N", NULL, "decoder threads"},
    {OPT_MAX_TOKENS, "max-tokens", "      --max-tokens N", "max_tokens", "tokens per decode"},
    {OPT_TOKENS_PER_SECOND, "tokens-per-second", "      --tokens-per-second N",
     "tokens_per_second",
     "at most N tokens a second of a decode's audio, and 16 more; 0: --max-tokens alone"},
    {OPT_VAD, "vad", "      --vad MODE", "gate", "auto, silero, energy or off"},
    {OPT_VAD_MODEL, "vad-model", "      --vad-model PATH", NULL,
     "Silero model file (implies --vad silero; default: $TARNOVOX_VAD_MODEL, else "
     "ggml-silero-v6.2.0.bin beside the whisper model)"},
    {OPT_VAD_THRESHOLD, "vad-threshold", "      --vad-threshold X", "vad_threshold",
     "Silero speech probability"},
    {OPT_ENERGY_THRESHOLD, "energy-threshold", "      --energy-threshold X", "energy_threshold",
     "energy gate level"},
    {OPT_VAD_PAD, "vad-pad-ms", "      --vad-pad-ms N", "vad_pad_ms",
     "audio kept before speech starts"},
};

enum { LIBRARY_FLAG_COUNT = sizeof LIBRARY_FLAGS / sizeof LIBRARY_FLAGS[0] };

static const struct library_flag *library_flag(int id)
{
    for (int i = 0; i < LIBRARY_FLAG_COUNT; i++)
        if (LIBRARY_FLAGS[i].id == id)
            return &LIBRARY_FLAGS[i];
    return NULL;
}

/* A switch such as --words turns its setting on; the others take a value. */
static int takes_value(const struct library_flag *f)
{
    for (const struct option *t = LIBRARY_OPTIONS; t->name; t++)
        if (t->val == f->id)
            return t->has_arg != no_argument;
    return 1;
}

static const struct tarnovox_setting_info *setting_info(const char *name)
{
    int32_t n = tarnovox_params_count();
    for (int32_t i = 0; i < n; i++) {
        const struct tarnovox_setting_info *s = tarnovox_params_info(i);
        if (s && s->name && !strcmp(s->name, name))
            return s;
    }
    return NULL;
}

static int is_type(const struct tarnovox_setting_info *s, const char *type)
{
    return s && s->type && !strcmp(s->type, type);
}

/* "50..10000" for a number setting, else empty. */
static void format_range(const struct tarnovox_setting_info *s, char *out, size_t len)
{
    if (is_type(s, "int"))
        snprintf(out, len, "%.0f..%.0f", s->min, s->max);
    else if (is_type(s, "number"))
        snprintf(out, len, "%g..%g", s->min, s->max);
    else if (len)
        out[0] = '\0';
}

/* What a bad value should have been, for "invalid value ...: expected X";
 * null when the type gives no more than the library's own text. */
static const char *format_expected(const struct tarnovox_setting_info *s, char *out, size_t len)
{
    if (is_type(s, "int"))
        snprintf(out, len, "an integer from %.0f to %.0f", s->min, s->max);
    else if (is_type(s, "number"))
        snprintf(out, len, "a number from %g to %g", s->min, s->max);
    else if (is_type(s, "bool"))
        snprintf(out, len, "0 or 1");
    else if (is_type(s, "gate"))
        snprintf(out, len, "auto, silero, energy or off");
    else
        return NULL;
    return out;
}

enum { HELP_COLUMN = 27, HELP_WIDTH = 79 };

/* Joins words that a line break should not part, "(default 500)". */
#define NO_BREAK "\x1f"

/* One option's help: the first column, then text from HELP_COLUMN on,
 * wrapped at spaces to HELP_WIDTH columns; a first column that reaches
 * HELP_COLUMN has the text start on the next line. */
static void print_help_entry(FILE *out, const char *left, const char *text)
{
    int col = fprintf(out, "%s", left);
    if (col >= HELP_COLUMN)
        col = fprintf(out, "\n") - 1;
    if (col < HELP_COLUMN)
        col += fprintf(out, "%*s", HELP_COLUMN - col, "");
    int line_start = col;
    for (const char *p = text; *p;) {
        int n = (int)strcspn(p, " ");
        if (col > line_start && col + 1 + n > HELP_WIDTH) {
            col = fprintf(out, "\n%*s", HELP_COLUMN, "") - 1;
            line_start = col;
        } else if (col > line_start) {
            col += fprintf(out, " ");
        }
        for (int i = 0; i < n; i++)
            fputc(p[i] == NO_BREAK[0] ? ' ' : p[i], out);
        col += n;
        p += n;
        p += strspn(p, " ");
    }
    fputc('\n', out);
}

/* The host's own default of a setting, or the table's. */
static const char *shown_default(const struct tarnovox_setting_info *s,
                                 const struct host_default *defaults)
{
    for (const struct host_default *d = defaults; d && d->setting; d++)
        if (!strcmp(d->setting, s->name))
            return d->value;
    return s->default_value ? s->default_value : "?";
}

static void print_flag_help(FILE *out, const struct library_flag *f, const char *threads_default,
                            const struct host_default *defaults)
{
    char text[512], range[64];
    const struct tarnovox_setting_info *s = f->setting ? setting_info(f->setting) : NULL;
    if (f->id == OPT_THREADS) {
        snprintf(text, sizeof text, "%s (1..256, default: $TARNOVOX_THREADS, else %s)",
                 f->help, threads_default);
    } else if (f->id == OPT_VAD && s) {
        /* the host's own rule: a Silero gate that nobody asked for gives
         * way to the energy gate when its model cannot be loaded */
        int silero = s->default_value && !strcmp(s->default_value, "silero");
        snprintf(text, sizeof text, "%s (default" NO_BREAK "%s%s)", f->help,
                 s->default_value ? s->default_value : "?",
                 silero ? ", or energy when the Silero model cannot be loaded" : "");
    } else if (s && !takes_value(f)) {
        snprintf(text, sizeof text, "%s", f->help);
    } else if (is_type(s, "text") && s->default_value && !s->default_value[0]) {
        snprintf(text, sizeof text, "%s (UTF-8, at most %.0f bytes; default" NO_BREAK "none)",
                 f->help, s->max);
    } else if (s) {
        format_range(s, range, sizeof range);
        if (range[0])
            strcat(range, "," NO_BREAK);
        snprintf(text, sizeof text, "%s (%sdefault" NO_BREAK "%s)", f->help, range,
                 shown_default(s, defaults));
    } else {
        snprintf(text, sizeof text, "%s", f->help);
    }
    print_help_entry(out, f->left, text);
}

void print_library_help(FILE *out, const char *after_model, const char *threads_default,
                        const struct host_default *defaults)
{
    fputs("Recogniser:\n", out);
    for (int i = 0; i < LIBRARY_FLAG_COUNT; i++) {
        const struct library_flag *f = &LIBRARY_FLAGS[i];
        if (f->id == OPT_VAD)
            fputs("Speech gate:\n", out);
        print_flag_help(out, f, threads_default, defaults);
        if (f->id == 'm')
            fputs(after_model, out);
    }
    fputs("\n"
"A setting's TARNOVOX_ variable takes the place of its default, and an option\n"
"wins over both: TARNOVOX_STEP_MS for --step-ms, TARNOVOX_GATE for --vad, ...\n",
          out);
}

void init_options(struct options *o)
{
    memset(o, 0, sizeof *o);
    o->vad = VAD_DEFAULT;
    o->format = RAW_S16LE;
    o->rate = 16000;
    o->channels = 1;
    o->threads = -1;
    o->checked = tarnovox_default_params();
}

int parse_int_in(const char *text, long lo, long hi, int *out)
{
    char *end;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno || end == text || *end || v < lo || v > hi)
        return -1;
    *out = (int)v;
    return 0;
}

/* Codes are what whisper.cpp knows ("en", "yue", "english") or "auto". A
 * text of another form is a slip of the hand, told apart from a code the
 * recogniser does not know. */
static int language_looks_valid(const char *text)
{
    size_t n = strlen(text);
    if (n < 2 || n > 31)
        return 0;
    for (size_t i = 0; i < n; i++)
        if (!((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= 'A' && text[i] <= 'Z')))
            return 0;
    return 1;
}

enum parse_result bad_value(char *err, size_t len, const char *opt,
                                   const char *value, const char *expected)
{
    snprintf(err, len, "invalid value '%s' for --%s: expected %s", value, opt, expected);
    return PARSE_ERROR;
}

/* Keeps one value a setting, the last one given. */
static void keep_setting(struct options *o, const char *name, const char *value)
{
    for (int i = 0; i < o->n_settings; i++)
        if (!strcmp(o->settings[i].name, name)) {
            o->settings[i].value = value;
            return;
        }
    if (o->n_settings < SETTING_TEXTS_MAX)
        o->settings[o->n_settings++] = (struct setting_text){name, value};
}

/* Tries a library option's value in the table. A language the recogniser
 * does not know fails the run (exit 1, as when the library finds it);
 * anything else refused is bad usage, with the range the table states. */
enum parse_result try_setting(struct tarnovox_params *p, const char *option,
                              const char *setting, const char *arg, char *err, size_t len)
{
    struct tarnovox_error e;
    int code = tarnovox_params_set(p, setting, arg, &e);
    if (code == TARNOVOX_OK)
        return PARSE_RUN;
    if (code == TARNOVOX_E_LANGUAGE) {
        snprintf(err, len, "%s", e.text);
        return PARSE_FAILED;
    }
    char expected[128];
    const struct tarnovox_setting_info *s = setting_info(setting);
    if (!s || !format_expected(s, expected, sizeof expected)) {
        /* the library's text quotes the start of the value: a long one
         * (a prompt) in full would push the reason out of the line */
        snprintf(err, len, "invalid value for --%s: %s", option, e.text);
        return PARSE_ERROR;
    }
    return bad_value(err, len, option, arg, expected);
}

static enum parse_result check_setting(struct options *o, const struct library_flag *f,
                                       const char *arg, char *err, size_t len)
{
    return try_setting(&o->checked, f->name, f->setting, arg, err, len);
}

int setting_given(const struct options *o, const char *name)
{
    for (int i = 0; i < o->n_settings; i++)
        if (!strcmp(o->settings[i].name, name))
            return 1;
    return 0;
}

static enum vad_mode vad_mode_of(int32_t gate)
{
    switch (gate) {
    case TARNOVOX_GATE_SILERO: return VAD_SILERO;
    case TARNOVOX_GATE_ENERGY: return VAD_ENERGY;
    case TARNOVOX_GATE_OFF: return VAD_OFF;
    }
    return VAD_DEFAULT;  /* auto: the library's choice */
}

static enum parse_result apply_library_option(const struct library_flag *f, const char *arg,
                                              struct options *o, char *err, size_t len)
{
    if (f->id == 'l' && !language_looks_valid(arg))
        return bad_value(err, len, f->name, arg, "a language code such as en, or auto");
    enum parse_result r = check_setting(o, f, arg, err, len);
    if (r != PARSE_RUN)
        return r;
    switch (f->id) {
    case OPT_LENGTH:
        /* the older name of the utterance bound, which the newer one beats
         * wherever it stands */
        if (!o->max_utterance_given)
            keep_setting(o, f->setting, arg);
        return PARSE_RUN;
    case OPT_MAX_UTT:
        o->max_utterance_given = 1;
        break;
    case OPT_VAD:
        o->vad = vad_mode_of(o->checked.gate);
        break;
    }
    keep_setting(o, f->setting, arg);
    return PARSE_RUN;
}

/* One option with its argument; the name is for messages. */
enum parse_result apply_option(int id, const char *arg, struct options *o,
                                      char *err, size_t len)
{
    const struct library_flag *f = library_flag(id);
    if (f && f->setting)
        return apply_library_option(f, takes_value(f) ? arg : "1", o, err, len);
    switch (id) {
    case 'm': o->model = arg; break;
    case OPT_DOWNLOAD: o->download = 1; break;
    case OPT_LOG: o->keep_logs = 1; break;
    case OPT_THREADS:
        if (parse_int_in(arg, 1, 256, &o->threads))
            return bad_value(err, len, "threads", arg, "an integer from 1 to 256");
        break;
    case OPT_VAD_MODEL: o->vad_model = arg; break;
    }
    return PARSE_RUN;
}

enum parse_result check_library_options(struct options *o, char *err, size_t len)
{
    if (o->vad_model && o->vad == VAD_DEFAULT) {
        o->vad = VAD_SILERO;
        keep_setting(o, "gate", "silero");
    }
    if (o->vad_model && o->vad != VAD_SILERO) {
        snprintf(err, len, "--vad-model needs --vad silero");
        return PARSE_ERROR;
    }
    return PARSE_RUN;
}

int options_stream_params(const struct options *o, struct tarnovox_params *p,
                          struct tarnovox_error *err)
{
    *p = tarnovox_default_params();
    tarnovox_params_from_env(p);
    if (err) {
        err->code = TARNOVOX_OK;
        err->text[0] = '\0';
    }
    for (int i = 0; i < o->n_settings; i++) {
        int code = tarnovox_params_set(p, o->settings[i].name, o->settings[i].value, err);
        if (code != TARNOVOX_OK)
            return code;
    }
    return TARNOVOX_OK;
}

/* The host's own defaults first, so that the environment and then the
 * options lay over them as they do over a stream's settings. */
void options_model_params(const struct options *o, int default_threads,
                          struct tarnovox_model_params *mp)
{
    *mp = tarnovox_model_default_params();
    mp->decode_slots = 1;
    mp->threads_per_decode = default_threads;
    tarnovox_model_params_from_env(mp);
    if (o->threads > 0)
        mp->threads_per_decode = o->threads;
    if (o->vad_model)
        mp->vad_model_path = o->vad_model;
    if (o->keep_logs)
        mp->keep_logs = 1;
}
