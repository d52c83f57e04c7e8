/* The settings table and everything that reads a setting's text. */
#include "params.h"

#include "config.h"
#include "error.h"
#include "text.h"

#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <whisper.h>

enum kind { K_INT, K_NUMBER, K_BOOL, K_GATE, K_TEXT, K_PROMPT };

struct setting {
    struct tarnovox_setting_info info;
    enum kind kind;
    size_t offset;
};

#define FIELD(f) offsetof(struct tarnovox_params, f)

/* In the order of struct tarnovox_params. The defaults are those of
 * tarnovox_default_params. */
static const struct setting TABLE[] = {
    {{"step_ms", "int", 50, 10000, "500", "decode step in ms"}, K_INT, FIELD(step_ms)},
    {{"max_utterance_ms", "int", 1000, 30000, "10000",
      "longest utterance in ms; a longer one is cut at its deepest pause"},
     K_INT, FIELD(max_utterance_ms)},
    {{"endpoint_ms", "int", 0, 5000, "300",
      "quiet in ms that ends an utterance; 0: a whole silent step"},
     K_INT, FIELD(endpoint_ms)},
    {{"sparse_live_ms", "int", 0, 30000, "2500",
      "past this many ms of an utterance, live results every other step; 0: every step"},
     K_INT, FIELD(sparse_live_ms)},
    {{"split_context", "bool", 0, 1, "0",
      "1: decode the utterance after a length cut with the end of the text before it as a prompt"},
     K_BOOL, FIELD(split_context)},
    {{"gate", "gate", 0, 3, "auto",
      "speech gate: auto (silero when the model has it, else energy), silero, energy or off"},
     K_GATE, FIELD(gate)},
    {{"vad_threshold", "number", 0, 1, "0.5", "Silero speech probability that counts as speech"},
     K_NUMBER, FIELD(vad_threshold)},
    {{"energy_threshold", "number", 0, 1, "0.001",
      "lowest level (mean absolute amplitude after a 100 Hz high-pass) that the energy gate "
      "hears as speech; over noise it asks for three times the noise"},
     K_NUMBER, FIELD(energy_threshold)},
    {{"vad_pad_ms", "int", 0, 2000, "100", "audio in ms kept before the start of speech"}, K_INT,
     FIELD(vad_pad_ms)},
    {{"max_tokens", "int", 1, 2147483647, "256", "tokens one decode may produce"}, K_INT,
     FIELD(max_tokens)},
    {{"language", "text", 0, 31, "auto", "spoken language: a code such as en, or auto to detect"},
     K_TEXT, FIELD(language)},
    {{"beam", "int", 0, 8, "5",
      "beam width of final decodes; 0: greedy (live decodes are always greedy)"},
     K_INT, FIELD(beam)},
    {{"fallback", "bool", 0, 1, "1",
      "1: a final whose text looks failed (repetitive or improbable) is decoded again at a "
      "higher temperature"},
     K_BOOL, FIELD(fallback)},
    {{"final_context_ms", "int", 0, 5000, "0",
      "ms of the audio before an utterance, with the previous final as prompt, that its final "
      "decode hears; only the utterance's own words are kept"},
     K_INT, FIELD(final_context_ms)},
    {{"result_detail", "bool", 0, 1, "0",
      "1: every segment also gives the language decoded, a confidence p and its words with "
      "their times and p"},
     K_BOOL, FIELD(result_detail)},
    {{"translate", "bool", 0, 1, "0",
      "1: speech in another language is decoded into English text"},
     K_BOOL, FIELD(translate)},
    {{"prompt", "text", 0, 1000, "",
      "text given to every decode as what came before, for names and jargon (UTF-8, at most "
      "1000 bytes)"},
     K_PROMPT, FIELD(prompt)},
    {{"live_min_ms", "int", 100, 5000, "800",
      "shortest utterance in ms that gets a live result (finals of shorter ones are still "
      "decoded)"},
     K_INT, FIELD(live_min_ms)},
    {{"final_full_context", "bool", 0, 1, "0",
      "1: a final's decode runs the encoder over its whole 30 s context, not one cut to the "
      "utterance: fewer wrong words, but each final costs the encoder of a 30 s window (about "
      "a second on two threads of the tiny model)"},
     K_BOOL, FIELD(final_full_context)},
};

/* The sizes of the earlier structs tarnovox_params, which ended at
 * language, at final_context_ms, at prompt and at live_min_ms: a host
 * compiled against one still works, with the defaults of the fields added
 * since. */
static const size_t EARLIER_SIZES[] = {offsetof(struct tarnovox_params, beam),
                                       offsetof(struct tarnovox_params, result_detail),
                                       offsetof(struct tarnovox_params, live_min_ms),
                                       offsetof(struct tarnovox_params, final_full_context)};

static size_t field_size(const struct setting *s)
{
    return s->kind == K_TEXT     ? sizeof(((struct tarnovox_params *)0)->language)
           : s->kind == K_PROMPT ? sizeof(((struct tarnovox_params *)0)->prompt)
           : s->kind == K_NUMBER ? sizeof(float)
                                 : sizeof(int32_t);
}

/* Whether p's struct, of the size it says, holds the setting's field. */
static int holds(const struct tarnovox_params *p, const struct setting *s)
{
    return p->size >= s->offset + field_size(s);
}

enum { N_SETTINGS = sizeof TABLE / sizeof TABLE[0] };

/* By enum tarnovox_gate. */
static const char *const GATE_NAMES[] = {"silero", "energy", "off", "auto"};
enum { N_GATES = sizeof GATE_NAMES / sizeof GATE_NAMES[0] };


/* The bytes of an input an error text quotes, for "%.*s". */
static int quoted(const char *text, size_t max)
{
    return (int)utf8_quote_len(text, max);
}

static const struct setting *find(const char *name)
{
    for (int i = 0; i < N_SETTINGS; i++)
        if (!strcmp(TABLE[i].info.name, name))
            return &TABLE[i];
    return NULL;
}

static int32_t *int_field(struct tarnovox_params *p, const struct setting *s)
{
    return (int32_t *)((char *)p + s->offset);
}

static float *float_field(struct tarnovox_params *p, const struct setting *s)
{
    return (float *)((char *)p + s->offset);
}

static char *text_field(struct tarnovox_params *p, const struct setting *s)
{
    return (char *)p + s->offset;
}

static void range_text(const struct setting *s, char *out, size_t cap)
{
    switch (s->kind) {
    case K_INT: snprintf(out, cap, "an integer from %.0f to %.0f", s->info.min, s->info.max); break;
    case K_NUMBER: snprintf(out, cap, "a number from %g to %g", s->info.min, s->info.max); break;
    case K_BOOL: snprintf(out, cap, "0 or 1"); break;
    case K_GATE: snprintf(out, cap, "auto, silero, energy or off"); break;
    case K_TEXT: snprintf(out, cap, "auto or a language code such as en"); break;
    case K_PROMPT: snprintf(out, cap, "UTF-8 text of at most %.0f bytes", s->info.max); break;
    }
}

/* -0 is in every range from 0 and would read back as "-0": a number
 * setting holds +0 for it. */
static float plus_zero(double x)
{
    return x == 0 ? 0.0f : (float)x;
}

const char *gate_name(int32_t gate)
{
    return gate >= 0 && gate < N_GATES ? GATE_NAMES[gate] : "off";
}

static int gate_of(const char *v)
{
    for (int i = 0; i < N_GATES; i++)
        if (!strcasecmp(v, GATE_NAMES[i]))
            return i;
    return -1;
}

static int bool_of(const char *v)
{
    static const char *const yes[] = {"1", "true", "yes", "on"};
    static const char *const no[] = {"0", "false", "no", "off"};
    for (int i = 0; i < 4; i++) {
        if (!strcasecmp(v, yes[i]))
            return 1;
        if (!strcasecmp(v, no[i]))
            return 0;
    }
    return -1;
}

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

int language_known(const char *lang)
{
    char code[32];
    return language_code(lang, code, sizeof code);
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
    if (!holds(p, s)) {
        fill_error(err, TARNOVOX_E_ARGUMENT,
                   "%s is not in a struct tarnovox_params of size %u (an older header)", name,
                   (unsigned)p->size);
        return TARNOVOX_E_ARGUMENT;
    }
    char range[64];
    range_text(s, range, sizeof range);
    char *end = NULL;
    errno = 0;
    switch (s->kind) {
    case K_INT: {
        long long x = strtoll(value, &end, 10);
        if (end == value || *end || errno || x < (long long)s->info.min ||
            x > (long long)s->info.max)
            break;
        *int_field(p, s) = (int32_t)x;
        fill_error(err, TARNOVOX_OK, "%s", "");
        return TARNOVOX_OK;
    }
    case K_NUMBER: {
        double x = strtod(value, &end);
        if (end == value || *end || errno || !isfinite(x) || x < s->info.min || x > s->info.max)
            break;
        *float_field(p, s) = plus_zero(x);
        fill_error(err, TARNOVOX_OK, "%s", "");
        return TARNOVOX_OK;
    }
    case K_BOOL: {
        int b = bool_of(value);
        if (b < 0)
            break;
        *int_field(p, s) = b;
        fill_error(err, TARNOVOX_OK, "%s", "");
        return TARNOVOX_OK;
    }
    case K_GATE: {
        int g = gate_of(value);
        if (g < 0)
            break;
        *int_field(p, s) = g;
        fill_error(err, TARNOVOX_OK, "%s", "");
        return TARNOVOX_OK;
    }
    case K_TEXT: {
        size_t n = strlen(value);
        if (n == 0 || n > (size_t)s->info.max)
            break;
        char code[sizeof p->language];
        if (!language_code(value, code, sizeof code)) {
            fill_error(err, TARNOVOX_E_LANGUAGE, "unknown language code: %.*s", quoted(value, 64),
                       value);
            return TARNOVOX_E_LANGUAGE;
        }
        char *f = text_field(p, s);
        memset(f, 0, sizeof p->language);
        memcpy(f, code, strlen(code));
        fill_error(err, TARNOVOX_OK, "%s", "");
        return TARNOVOX_OK;
    }
    case K_PROMPT: {
        size_t n = strlen(value);
        if (n > (size_t)s->info.max || !utf8_valid(value, n))
            break;
        char *f = text_field(p, s);
        memset(f, 0, sizeof p->prompt);
        memcpy(f, value, n);
        fill_error(err, TARNOVOX_OK, "%s", "");
        return TARNOVOX_OK;
    }
    }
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
    if (!holds(p, s)) {
        fill_error(err, TARNOVOX_E_ARGUMENT,
                   "%s is not in a struct tarnovox_params of size %u (an older header)", name,
                   (unsigned)p->size);
        return TARNOVOX_E_ARGUMENT;
    }
    struct tarnovox_params *q = (struct tarnovox_params *)p;
    switch (s->kind) {
    case K_INT:
    case K_BOOL: snprintf(out, (size_t)cap, "%d", *int_field(q, s)); break;
    case K_NUMBER: {
        /* the shortest text that reads back as the same float */
        float v = *float_field(q, s);
        for (int digits = 1; digits <= 9; digits++) {
            snprintf(out, (size_t)cap, "%.*g", digits, (double)v);
            if ((float)strtod(out, NULL) == v)
                break;
        }
        break;
    }
    case K_GATE: {
        int32_t g = *int_field(q, s);
        snprintf(out, (size_t)cap, "%s", g >= 0 && g < N_GATES ? GATE_NAMES[g] : "?");
        break;
    }
    case K_TEXT: snprintf(out, (size_t)cap, "%.*s", (int)sizeof p->language, text_field(q, s)); break;
    case K_PROMPT: snprintf(out, (size_t)cap, "%.*s", (int)sizeof p->prompt, text_field(q, s)); break;
    }
    fill_error(err, TARNOVOX_OK, "%s", "");
    return TARNOVOX_OK;
}

extern "C" TARNOVOX_API int32_t tarnovox_params_count(void)
{
    return N_SETTINGS;
}

extern "C" TARNOVOX_API const struct tarnovox_setting_info *tarnovox_params_info(int32_t i)
{
    return i >= 0 && i < N_SETTINGS ? &TABLE[i].info : NULL;
}

extern "C" TARNOVOX_API struct tarnovox_params tarnovox_default_params(void)
{
    struct tarnovox_params p;
    memset(&p, 0, sizeof p);
    p.size = sizeof p;
    struct tarnovox_error err;
    for (int i = 0; i < N_SETTINGS; i++)
        tarnovox_params_set(&p, TABLE[i].info.name, TABLE[i].info.default_value, &err);
    return p;
}

/* The environment's lenient reading: the number at the start of the text,
 * kept only inside the range; a switch is on when it starts with '1'; a
 * language is cut to the field. */
static void overlay_one(struct tarnovox_params *p, const struct setting *s, const char *v)
{
    switch (s->kind) {
    case K_INT: {
        /* read wide: 4294968296 must not wrap into the range */
        long long x = strtoll(v, NULL, 10);
        if (x >= (long long)s->info.min && x <= (long long)s->info.max)
            *int_field(p, s) = (int32_t)x;
        break;
    }
    case K_NUMBER: {
        /* NaN, infinite and values outside the range keep the field (a NaN
         * threshold hears no speech) */
        double x = strtod(v, NULL);
        if (isfinite(x) && x >= s->info.min && x <= s->info.max)
            *float_field(p, s) = plus_zero(x);
        break;
    }
    case K_BOOL: *int_field(p, s) = v[0] == '1'; break;
    case K_GATE: {
        int g = gate_of(v);
        if (g >= 0)
            *int_field(p, s) = g;
        break;
    }
    case K_TEXT: {
        /* an unknown language is kept as it is, for the start to name it */
        char *f = text_field(p, s);
        char code[sizeof p->language];
        strncpy(f, language_code(v, code, sizeof code) ? code : v, sizeof p->language - 1);
        f[sizeof p->language - 1] = '\0';
        break;
    }
    case K_PROMPT: {
        /* cut at a character, never inside one; a text that is not UTF-8
         * keeps the field */
        size_t n = strlen(v);
        if (n > sizeof p->prompt - 1)
            n = utf8_cut(v, sizeof p->prompt - 1);
        if (!utf8_valid(v, n))
            break;
        char *f = text_field(p, s);
        memset(f, 0, sizeof p->prompt);
        memcpy(f, v, n);
        break;
    }
    }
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
            overlay_one(p, &TABLE[i], v);
    }
    if (vad_switched_off(get("TARNOVOX_VAD")))
        p->gate = TARNOVOX_GATE_OFF;
}

static const char *env_value(const char *name)
{
    return getenv(name);
}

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
    struct tarnovox_params *q = out;
    for (int i = 0; i < N_SETTINGS; i++) {
        const struct setting *s = &TABLE[i];
        char range[64];
        range_text(s, range, sizeof range);
        double x = 0;
        switch (s->kind) {
        case K_INT:
        case K_BOOL:
        case K_GATE: x = *int_field(q, s); break;
        case K_NUMBER:
            x = *float_field(q, s);
            *float_field(q, s) = plus_zero(x);
            break;
        case K_TEXT: {
            const char *lang = text_field(q, s);
            if (!memchr(lang, '\0', sizeof q->language)) {
                fill_error(err, TARNOVOX_E_ARGUMENT, "language is not a terminated text");
                return TARNOVOX_E_ARGUMENT;
            }
            char code[sizeof q->language];
            if (language_code(lang, code, sizeof code)) {
                memset(text_field(q, s), 0, sizeof q->language);
                memcpy(text_field(q, s), code, strlen(code));
            } else {
                fill_error(err, TARNOVOX_E_LANGUAGE, "unknown language code: %.*s", quoted(lang, 31),
                           lang);
                return TARNOVOX_E_LANGUAGE;
            }
            continue;
        }
        case K_PROMPT: {
            const char *t = text_field(q, s);
            const char *z = (const char *)memchr(t, '\0', sizeof q->prompt);
            if (!z || !utf8_valid(t, (size_t)(z - t))) {
                fill_error(err, TARNOVOX_E_ARGUMENT, "prompt is not a terminated UTF-8 text");
                return TARNOVOX_E_ARGUMENT;
            }
            continue;
        }
        }
        if (!(x >= s->info.min && x <= s->info.max)) {
            fill_error(err, TARNOVOX_E_ARGUMENT, "%s is %g, not %s", s->info.name, x, range);
            return TARNOVOX_E_ARGUMENT;
        }
    }
    return TARNOVOX_OK;
}
