/* The settings table and everything that reads a setting's text. Each
 * kind of value (an integer, a number, a switch, the gate, the language,
 * the prompt) is read, checked and written by its own descriptor; the
 * table gives each setting its kind, range and default. */
#include "params.h"

#include "config.h"
#include "error.h"
#include "text.h"

#include <errno.h>
#include <math.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <whisper.h>

struct setting;

/* What one kind of value does. A kind's functions get the setting (for
 * its range) and its field inside a struct tarnovox_params. */
struct value_kind {
    size_t size;  /* bytes of the field */
    /* What the kind takes, for error texts: "an integer from 0 to 5000". */
    void (*range)(const struct setting *s, char *out, size_t cap);
    /* The strict reading of tarnovox_params_set: 1 with the field written;
     * 0 for a text of the wrong type or range (the caller says so); or a
     * failure code with err filled. */
    int (*set)(const struct setting *s, void *field, const char *v, struct tarnovox_error *err);
    /* The environment's lenient reading: the field is written only with a
     * usable value. */
    void (*overlay)(const struct setting *s, void *field, const char *v);
    /* The field as text, as set reads it back. */
    void (*get)(const struct setting *s, const void *field, char *out, size_t cap);
    /* The check of a host's struct: TARNOVOX_OK (the field put in its one
     * form), or a failure code with err filled. */
    int (*check)(const struct setting *s, void *field, struct tarnovox_error *err);
};

struct setting {
    struct tarnovox_setting_info info;
    const struct value_kind *kind;
    size_t offset;
};

/* The bytes of an input an error text quotes, for "%.*s". */
static int quoted(const char *text, size_t max)
{
    return (int)utf8_quote_len(text, max);
}

/* A whole number field outside the range, for the check of a host's
 * struct. */
static int range_failure(const struct setting *s, double x, struct tarnovox_error *err)
{
    char range[64];
    s->kind->range(s, range, sizeof range);
    fill_error(err, TARNOVOX_E_ARGUMENT, "%s is %g, not %s", s->info.name, x, range);
    return TARNOVOX_E_ARGUMENT;
}

static int in_range(const struct setting *s, double x)
{
    return x >= s->info.min && x <= s->info.max;
}

/* Integers: whole decimal texts; the environment's is the number at the
 * start of the text, read wide so that 4294968296 cannot wrap into the
 * range. */
static void int_range(const struct setting *s, char *out, size_t cap)
{
    snprintf(out, cap, "an integer from %.0f to %.0f", s->info.min, s->info.max);
}

static int int_set(const struct setting *s, void *field, const char *v, struct tarnovox_error *)
{
    char *end = NULL;
    errno = 0;
    long long x = strtoll(v, &end, 10);
    if (end == v || *end || errno || !in_range(s, (double)x))
        return 0;
    *(int32_t *)field = (int32_t)x;
    return 1;
}

static void int_overlay(const struct setting *s, void *field, const char *v)
{
    long long x = strtoll(v, NULL, 10);
    if (in_range(s, (double)x))
        *(int32_t *)field = (int32_t)x;
}

static void int_get(const struct setting *, const void *field, char *out, size_t cap)
{
    snprintf(out, cap, "%d", *(const int32_t *)field);
}

static int int_check(const struct setting *s, void *field, struct tarnovox_error *err)
{
    double x = *(int32_t *)field;
    return in_range(s, x) ? TARNOVOX_OK : range_failure(s, x, err);
}

static const struct value_kind INT_KIND = {sizeof(int32_t), int_range, int_set, int_overlay,
                                           int_get, int_check};

/* Numbers: finite decimal texts in range. -0 is in every range from 0 and
 * would read back as "-0": the field holds +0 for it. */
static float plus_zero(double x)
{
    return x == 0 ? 0.0f : (float)x;
}

static void number_range(const struct setting *s, char *out, size_t cap)
{
    snprintf(out, cap, "a number from %g to %g", s->info.min, s->info.max);
}

static int number_set(const struct setting *s, void *field, const char *v,
                      struct tarnovox_error *)
{
    char *end = NULL;
    errno = 0;
    double x = strtod(v, &end);
    if (end == v || *end || errno || !isfinite(x) || !in_range(s, x))
        return 0;
    *(float *)field = plus_zero(x);
    return 1;
}

/* NaN, infinite and values outside the range keep the field (a NaN
 * threshold hears no speech). */
static void number_overlay(const struct setting *s, void *field, const char *v)
{
    double x = strtod(v, NULL);
    if (isfinite(x) && in_range(s, x))
        *(float *)field = plus_zero(x);
}

/* The shortest text that reads back as the same float. */
static void number_get(const struct setting *, const void *field, char *out, size_t cap)
{
    float v = *(const float *)field;
    for (int digits = 1; digits <= 9; digits++) {
        snprintf(out, cap, "%.*g", digits, (double)v);
        if ((float)strtod(out, NULL) == v)
            break;
    }
}

static int number_check(const struct setting *s, void *field, struct tarnovox_error *err)
{
    double x = *(float *)field;
    *(float *)field = plus_zero(x);
    return in_range(s, x) ? TARNOVOX_OK : range_failure(s, x, err);
}

static const struct value_kind NUMBER_KIND = {sizeof(float),  number_range, number_set,
                                              number_overlay, number_get,   number_check};

/* Switches: 1, true, yes, on or 0, false, no, off in any case; the
 * environment's is on when it starts with '1'. */
static void bool_range(const struct setting *, char *out, size_t cap)
{
    snprintf(out, cap, "0 or 1");
}

static int bool_set(const struct setting *, void *field, const char *v, struct tarnovox_error *)
{
    static const char *const yes[] = {"1", "true", "yes", "on"};
    static const char *const no[] = {"0", "false", "no", "off"};
    for (int i = 0; i < 4; i++) {
        if (!strcasecmp(v, yes[i]) || !strcasecmp(v, no[i])) {
            *(int32_t *)field = !strcasecmp(v, yes[i]);
            return 1;
        }
    }
    return 0;
}

static void bool_overlay(const struct setting *, void *field, const char *v)
{
    *(int32_t *)field = v[0] == '1';
}

static const struct value_kind BOOL_KIND = {sizeof(int32_t), bool_range, bool_set, bool_overlay,
                                            int_get, int_check};

/* The gate, by name in any case; the names by enum tarnovox_gate. */
static const char *const GATE_NAMES[] = {"silero", "energy", "off", "auto"};
enum { N_GATES = sizeof GATE_NAMES / sizeof GATE_NAMES[0] };

const char *gate_in_use_name(int32_t gate)
{
    return gate == TARNOVOX_GATE_SILERO || gate == TARNOVOX_GATE_ENERGY ? GATE_NAMES[gate] : "off";
}

static void gate_range(const struct setting *, char *out, size_t cap)
{
    snprintf(out, cap, "auto, silero, energy or off");
}

static int gate_set(const struct setting *, void *field, const char *v, struct tarnovox_error *)
{
    for (int i = 0; i < N_GATES; i++) {
        if (!strcasecmp(v, GATE_NAMES[i])) {
            *(int32_t *)field = i;
            return 1;
        }
    }
    return 0;
}

static void gate_overlay(const struct setting *s, void *field, const char *v)
{
    gate_set(s, field, v, NULL);
}

static void gate_get(const struct setting *, const void *field, char *out, size_t cap)
{
    int32_t g = *(const int32_t *)field;
    snprintf(out, cap, "%s", g >= 0 && g < N_GATES ? GATE_NAMES[g] : "?");
}

static const struct value_kind GATE_KIND = {sizeof(int32_t), gate_range, gate_set, gate_overlay,
                                            gate_get, int_check};

/* Codes and names are taken in any case ("EN", "English"), as people and
 * browsers write them; what is kept is whisper.cpp's code, which the
 * decodes and the documents use. */
int language_code(const char *lang, char *out, size_t cap)
{
    if (language_is_auto(lang) || !strcasecmp(lang, "auto")) {
        snprintf(out, cap, "%s", lang[0] ? "auto" : "");
        return 1;
    }
    for (int id = 0; id <= whisper_lang_max_id(); id++) {
        const char *code = whisper_lang_str(id);
        const char *full = whisper_lang_str_full(id);
        if ((code && !strcasecmp(code, lang)) || (full && !strcasecmp(full, lang))) {
            snprintf(out, cap, "%s", code);
            return 1;
        }
    }
    return 0;
}

enum { LANGUAGE_SIZE = sizeof(((struct tarnovox_params *)0)->language) };

/* The language: auto, or a code or name the recogniser knows, kept as its
 * code. */
static void language_range(const struct setting *, char *out, size_t cap)
{
    snprintf(out, cap, "auto or a language code such as en");
}

static void put_language(void *field, const char *code)
{
    memset(field, 0, LANGUAGE_SIZE);
    memcpy(field, code, strlen(code));
}

static int language_set(const struct setting *s, void *field, const char *v,
                        struct tarnovox_error *err)
{
    size_t n = strlen(v);
    if (n == 0 || n > (size_t)s->info.max)
        return 0;
    char code[LANGUAGE_SIZE];
    if (!language_code(v, code, sizeof code)) {
        fill_error(err, TARNOVOX_E_LANGUAGE, "unknown language code: %.*s", quoted(v, 64), v);
        return TARNOVOX_E_LANGUAGE;
    }
    put_language(field, code);
    return 1;
}

/* An unknown language is kept as it is (cut to the field), for the start
 * to name it. */
static void language_overlay(const struct setting *, void *field, const char *v)
{
    char code[LANGUAGE_SIZE];
    strncpy((char *)field, language_code(v, code, sizeof code) ? code : v, LANGUAGE_SIZE - 1);
    ((char *)field)[LANGUAGE_SIZE - 1] = '\0';
}

static void language_get(const struct setting *, const void *field, char *out, size_t cap)
{
    snprintf(out, cap, "%.*s", (int)LANGUAGE_SIZE, (const char *)field);
}

static int language_check(const struct setting *, void *field, struct tarnovox_error *err)
{
    const char *lang = (const char *)field;
    if (!memchr(lang, '\0', LANGUAGE_SIZE)) {
        fill_error(err, TARNOVOX_E_ARGUMENT, "language is not a terminated text");
        return TARNOVOX_E_ARGUMENT;
    }
    char code[LANGUAGE_SIZE];
    if (!language_code(lang, code, sizeof code)) {
        fill_error(err, TARNOVOX_E_LANGUAGE, "unknown language code: %.*s", quoted(lang, 31),
                   lang);
        return TARNOVOX_E_LANGUAGE;
    }
    put_language(field, code);
    return TARNOVOX_OK;
}

static const struct value_kind LANGUAGE_KIND = {LANGUAGE_SIZE,    language_range,
                                                language_set,     language_overlay,
                                                language_get,     language_check};

/* The prompt: UTF-8 text up to the setting's length; the environment's is
 * cut at a character, never inside one, and a text that is not UTF-8
 * keeps the field. */
enum { PROMPT_SIZE = sizeof(((struct tarnovox_params *)0)->prompt) };

static void prompt_range(const struct setting *s, char *out, size_t cap)
{
    snprintf(out, cap, "UTF-8 text of at most %.0f bytes", s->info.max);
}

/* The text kinds (the prompt, the live model): UTF-8 of at most the
 * setting's max bytes, held terminated in a field of the kind's size. */
static void put_text(const struct setting *s, void *field, const char *v, size_t n)
{
    memset(field, 0, s->kind->size);
    memcpy(field, v, n);
}

static int text_set(const struct setting *s, void *field, const char *v,
                    struct tarnovox_error *)
{
    size_t n = strlen(v);
    if (n > (size_t)s->info.max || !utf8_valid(v, n))
        return 0;
    put_text(s, field, v, n);
    return 1;
}

static void text_get(const struct setting *s, const void *field, char *out, size_t cap)
{
    snprintf(out, cap, "%.*s", (int)s->kind->size, (const char *)field);
}

static int text_check(const struct setting *s, void *field, struct tarnovox_error *err)
{
    const char *t = (const char *)field;
    const char *z = (const char *)memchr(t, '\0', s->kind->size);
    if (!z || !utf8_valid(t, (size_t)(z - t))) {
        fill_error(err, TARNOVOX_E_ARGUMENT, "%s is not a terminated UTF-8 text", s->info.name);
        return TARNOVOX_E_ARGUMENT;
    }
    return TARNOVOX_OK;
}

static void prompt_overlay(const struct setting *s, void *field, const char *v)
{
    size_t n = strlen(v);
    if (n > PROMPT_SIZE - 1)
        n = utf8_cut(v, PROMPT_SIZE - 1);
    if (utf8_valid(v, n))
        put_text(s, field, v, n);
}

static const struct value_kind PROMPT_KIND = {PROMPT_SIZE,    prompt_range, text_set,
                                              prompt_overlay, text_get,     text_check};

/* The live model: a path or a model name, UTF-8 up to the setting's
 * length, looked up when a stream is created. A text too long keeps the
 * field, since one cut short would name another file. */
enum { LIVE_MODEL_SIZE = sizeof(((struct tarnovox_params *)0)->live_model) };

static void live_model_range(const struct setting *s, char *out, size_t cap)
{
    snprintf(out, cap, "a model path or name of at most %.0f bytes", s->info.max);
}

static void live_model_overlay(const struct setting *s, void *field, const char *v)
{
    text_set(s, field, v, NULL);
}

static const struct value_kind LIVE_MODEL_KIND = {LIVE_MODEL_SIZE,    live_model_range,
                                                  text_set,           live_model_overlay,
                                                  text_get,           text_check};

#define FIELD(f) offsetof(struct tarnovox_params, f)

/* In the order of struct tarnovox_params. The defaults are those of
 * tarnovox_default_params. */
static const struct setting TABLE[] = {
    {{"step_ms", "int", 50, 10000, "500", "decode step in ms"}, &INT_KIND, FIELD(step_ms)},
    {{"max_utterance_ms", "int", 1000, 30000, "10000",
      "longest utterance in ms; a longer one is cut at its deepest pause"},
     &INT_KIND, FIELD(max_utterance_ms)},
    {{"endpoint_ms", "int", 0, 5000, "300",
      "quiet in ms that ends an utterance; 0: a whole silent step"},
     &INT_KIND, FIELD(endpoint_ms)},
    {{"sparse_live_ms", "int", 0, 30000, "2500",
      "past this many ms of an utterance, live results every other step; 0: every step"},
     &INT_KIND, FIELD(sparse_live_ms)},
    {{"split_context", "bool", 0, 1, "0",
      "1: decode the utterance after a length cut with the end of the text before it as a prompt"},
     &BOOL_KIND, FIELD(split_context)},
    {{"gate", "gate", 0, 3, "auto",
      "speech gate: auto (silero when the model has it, else energy), silero, energy or off"},
     &GATE_KIND, FIELD(gate)},
    {{"vad_threshold", "number", 0, 1, "0.5", "Silero speech probability that counts as speech"},
     &NUMBER_KIND, FIELD(vad_threshold)},
    {{"energy_threshold", "number", 0, 1, "0.001",
      "lowest level (mean absolute amplitude after a 100 Hz high-pass) that the energy gate "
      "hears as speech; over noise it asks for three times the noise"},
     &NUMBER_KIND, FIELD(energy_threshold)},
    {{"vad_pad_ms", "int", 0, 2000, "100", "audio in ms kept before the start of speech"}, &INT_KIND,
     FIELD(vad_pad_ms)},
    {{"max_tokens", "int", 1, 2147483647, "256", "tokens one decode may produce"}, &INT_KIND,
     FIELD(max_tokens)},
    {{"language", "text", 0, 31, "auto", "spoken language: a code such as en, or auto to detect"},
     &LANGUAGE_KIND, FIELD(language)},
    {{"beam", "int", 0, 8, "5",
      "beam width of final decodes; 0: greedy (live decodes are always greedy)"},
     &INT_KIND, FIELD(beam)},
    {{"fallback", "bool", 0, 1, "1",
      "1: a final whose text looks failed (repetitive or improbable) is decoded again at a "
      "higher temperature"},
     &BOOL_KIND, FIELD(fallback)},
    {{"final_context_ms", "int", 0, 5000, "0",
      "ms of the audio before an utterance, with the previous final as prompt, that its final "
      "decode hears; only the utterance's own words are kept"},
     &INT_KIND, FIELD(final_context_ms)},
    {{"result_detail", "bool", 0, 1, "0",
      "1: every segment also gives the language decoded, a confidence p and its words with "
      "their times and p"},
     &BOOL_KIND, FIELD(result_detail)},
    {{"translate", "bool", 0, 1, "0",
      "1: speech in another language is decoded into English text"},
     &BOOL_KIND, FIELD(translate)},
    {{"prompt", "text", 0, 1000, "",
      "text given to every decode as what came before, for names and jargon (UTF-8, at most "
      "1000 bytes)"},
     &PROMPT_KIND, FIELD(prompt)},
    {{"live_min_ms", "int", 100, 5000, "800",
      "shortest utterance in ms that gets a live result (finals of shorter ones are still "
      "decoded)"},
     &INT_KIND, FIELD(live_min_ms)},
    {{"final_full_context", "bool", 0, 1, "0",
      "1: a final's decode runs the encoder over its whole 30 s context, not one cut to the "
      "utterance: fewer wrong words, but each final costs the encoder of a 30 s window (about "
      "a second on two threads of the tiny model)"},
     &BOOL_KIND, FIELD(final_full_context)},
    {{"finals_prompt_gap_ms", "int", 0, 10000, "0",
      "an utterance that begins within this many ms of the end of the stream's last final is "
      "decoded with the end of its last finals as a prompt (none after a final in another "
      "language or one decoded again); 0: never"},
     &INT_KIND, FIELD(finals_prompt_gap_ms)},
    {{"fragment_wait_ms", "int", 0, 5000, "0",
      "the quiet in ms that ends an utterance shorter than 1.5 s, when longer than endpoint_ms: "
      "a phrase cut short by a pause is decoded with the speech that follows; 0: endpoint_ms"},
     &INT_KIND, FIELD(fragment_wait_ms)},
    {{"commit_agreed_ms", "int", 0, 10000, "0",
      "speech without pauses: the words up to a sentence's end (or, 3 s into the utterance, a "
      "clause's) that two live decodes in a row end alike are committed as a final once they "
      "end this many ms before the newest audio; the utterance goes on after them, and live "
      "decodes are not thinned by sparse_live_ms; 0: never"},
     &INT_KIND, FIELD(commit_agreed_ms)},
    {{"tokens_per_second", "int", 0, 100, "0",
      "a decode of W seconds of audio produces at most this many tokens a second of it, and "
      "16 more (within max_tokens): a decoder that loops or invents past the speech stops "
      "there instead of at max_tokens; keep it well above speech (about 8 a second), since "
      "a decode cut short decodes the rest of its window again; 0: max_tokens alone"},
     &INT_KIND, FIELD(tokens_per_second)},
    {{"live_model", "text", 0, 1023, "",
      "a smaller model (a file, or a name looked for as the stream's model is) that decodes "
      "only the live text, loaded when the stream is created; every text that becomes a final "
      "is decoded by the stream's own model, and commit_agreed_ms has no effect then; empty: "
      "the stream's own model decodes both"},
     &LIVE_MODEL_KIND, FIELD(live_model)},
};

enum { N_SETTINGS = sizeof TABLE / sizeof TABLE[0] };

/* The sizes of the earlier structs tarnovox_params, which ended at
 * language, at final_context_ms, at prompt, at live_min_ms, at
 * final_full_context, at fragment_wait_ms and at tokens_per_second: a host
 * compiled against one still works, with the defaults of the fields added
 * since. */
static const size_t EARLIER_SIZES[] = {offsetof(struct tarnovox_params, beam),
                                       offsetof(struct tarnovox_params, result_detail),
                                       offsetof(struct tarnovox_params, live_min_ms),
                                       offsetof(struct tarnovox_params, final_full_context),
                                       offsetof(struct tarnovox_params, finals_prompt_gap_ms),
                                       offsetof(struct tarnovox_params, commit_agreed_ms),
                                       offsetof(struct tarnovox_params, live_model)};

static void *field_of(const struct tarnovox_params *p, const struct setting *s)
{
    return (char *)p + s->offset;
}

/* Whether p's struct, of the size it says, holds the setting's field. */
static int holds(const struct tarnovox_params *p, const struct setting *s)
{
    return p->size >= s->offset + s->kind->size;
}

// Names match exactly, case included; null when there is none.
static const struct setting *find(const char *name)
{
    for (int i = 0; i < N_SETTINGS; i++)
        if (!strcmp(TABLE[i].info.name, name))
            return &TABLE[i];
    return NULL;
}

/* Whether p's struct holds s; when not, err says so. */
static int held(const struct tarnovox_params *p, const struct setting *s,
                struct tarnovox_error *err)
{
    if (holds(p, s))
        return 1;
    fill_error(err, TARNOVOX_E_ARGUMENT,
               "%s is not in a struct tarnovox_params of size %u (an older header)", s->info.name,
               (unsigned)p->size);
    return 0;
}

extern "C" TARNOVOX_API int tarnovox_params_set(struct tarnovox_params *p, const char *name,
                                                const char *value, struct tarnovox_error *err)
{
    if (!p || !name || !value) {
        fill_error(err, TARNOVOX_E_ARGUMENT, "tarnovox_params_set: a null argument");
        return TARNOVOX_E_ARGUMENT;
    }
    const struct setting *s = find(name);
    if (!s) {
        fill_error(err, TARNOVOX_E_ARGUMENT, "unknown setting '%.*s'", quoted(name, 64), name);
        return TARNOVOX_E_ARGUMENT;
    }
    if (!held(p, s, err))
        return TARNOVOX_E_ARGUMENT;
    int rc = s->kind->set(s, field_of(p, s), value, err);
    if (rc == 1) {
        fill_error(err, TARNOVOX_OK, "%s", "");
        return TARNOVOX_OK;
    }
    if (rc < 0)
        return rc;
    char range[64];
    s->kind->range(s, range, sizeof range);
    fill_error(err, TARNOVOX_E_ARGUMENT, "%s: '%.*s' is not %s", name, quoted(value, 64), value,
               range);
    return TARNOVOX_E_ARGUMENT;
}

extern "C" TARNOVOX_API int tarnovox_params_get(const struct tarnovox_params *p,
                                                const char *name, char *out, int32_t cap,
                                                struct tarnovox_error *err)
{
    const struct setting *s = name ? find(name) : NULL;
    if (!p || !out || cap <= 0 || !s) {
        fill_error(err, TARNOVOX_E_ARGUMENT, "tarnovox_params_get: %s",
                   s || !name ? "a null argument" : "unknown setting");
        return TARNOVOX_E_ARGUMENT;
    }
    if (!held(p, s, err))
        return TARNOVOX_E_ARGUMENT;
    s->kind->get(s, field_of(p, s), out, (size_t)cap);
    fill_error(err, TARNOVOX_OK, "%s", "");
    return TARNOVOX_OK;
}

extern "C" TARNOVOX_API int32_t tarnovox_params_count(void)
{
    return N_SETTINGS;
}

// Valid from 0 to tarnovox_params_count() - 1, and null outside that. The result points into the
// static table, so the caller does not free it.
extern "C" TARNOVOX_API const struct tarnovox_setting_info *tarnovox_params_info(int32_t i)
{
    return i >= 0 && i < N_SETTINGS ? &TABLE[i].info : NULL;
}

extern "C" TARNOVOX_API struct tarnovox_params tarnovox_default_params(void)
{
    struct tarnovox_params p;
    memset(&p, 0, sizeof p);
    // Must come before the loop: holds compares against size, and with 0 there each set would be
    // refused.
    p.size = sizeof p;
    struct tarnovox_error err;
    // The defaults go through the same parser as a host's text. The results are dropped, so a
    // default in TABLE that its own row refuses would leave its field at 0.
    for (int i = 0; i < N_SETTINGS; i++)
        tarnovox_params_set(&p, TABLE[i].info.name, TABLE[i].info.default_value, &err);
    return p;
}

void params_overlay_env(struct tarnovox_params *p, env_getter get)
{
    if (!p || !get)
        return;
    for (int i = 0; i < N_SETTINGS; i++) {
        char var[64] = "TARNOVOX_";
        size_t n = strlen(var);
        for (const char *c = TABLE[i].info.name; *c && n + 1 < sizeof var; c++)
            var[n++] = (char)(*c >= 'a' && *c <= 'z' ? *c - 'a' + 'A' : *c);
        var[n] = '\0';
        const char *v = get(var);
        if (v && v[0] && holds(p, &TABLE[i]))
            TABLE[i].kind->overlay(&TABLE[i], field_of(p, &TABLE[i]), v);
    }
    if (vad_switched_off(get("TARNOVOX_VAD")))
        p->gate = TARNOVOX_GATE_OFF;
}

static const char *env_value(const char *name)
{
    return getenv(name);
}

// p must be filled in beforehand, size included: settings whose variable is unset or unusable keep
// what p holds.
extern "C" TARNOVOX_API void tarnovox_params_from_env(struct tarnovox_params *p)
{
    params_overlay_env(p, env_value);
}

int params_complete(const struct tarnovox_params *p, struct tarnovox_params *out,
                    struct tarnovox_error *err)
{
    int known = p && p->size == sizeof *p;
    for (size_t i = 0; p && i < sizeof EARLIER_SIZES / sizeof EARLIER_SIZES[0]; i++)
        known |= p->size == EARLIER_SIZES[i];
    if (!known) {
        fill_error(err, TARNOVOX_E_ARGUMENT,
                   "struct tarnovox_params has size %u, the library's has %u: "
                   "take it from tarnovox_default_params()",
                   p ? (unsigned)p->size : 0u, (unsigned)sizeof *p);
        return TARNOVOX_E_ARGUMENT;
    }
    *out = tarnovox_default_params();
    memcpy(out, p, p->size);
    out->size = sizeof *out;
    for (int i = 0; i < N_SETTINGS; i++) {
        int rc = TABLE[i].kind->check(&TABLE[i], field_of(out, &TABLE[i]), err);
        if (rc != TARNOVOX_OK)
            return rc;
    }
    return TARNOVOX_OK;
}
