/* The known model names and the rules on them. tarnovox-models fetches
 * exactly these; the library knows them so that a name typed to any host
 * is understood, or answered with the names meant, the same way
 * everywhere. */
#include "model_names.h"

#include "error.h"
#include "tarnovox.h"
#include "text.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

static const char *const KNOWN[] = {
    "tiny",          "tiny-q5_1",     "tiny-q8_0",     "tiny.en",      "tiny.en-q5_1",
    "tiny.en-q8_0",  "base",          "base-q5_1",     "base-q8_0",    "base.en",
    "base.en-q5_1",  "base.en-q8_0",  "small",         "small-q5_1",   "small-q8_0",
    "small.en",      "small.en-q5_1", "small.en-q8_0", "silero-v6.2.0",
};
/* NAME_CAP bounds a name compared, KNOWN_CAP a known one (the table of
 * distances is NAME_CAP by KNOWN_CAP ints on the stack). */
enum { N_KNOWN = sizeof KNOWN / sizeof KNOWN[0], NAME_CAP = 128, KNOWN_CAP = 24 };

/* name without "ggml-" and ".bin" around it (in any case), lower-cased;
 * 0, or -1 for a name too long to be a known one. */
static int bare_name(const char *name, char *out, size_t cap)
{
    size_t n = strlen(name);
    if (n > 9 && !strncasecmp(name, "ggml-", 5) && !strcasecmp(name + n - 4, ".bin")) {
        name += 5;
        n -= 9;
    } else if (n > 4 && !strcasecmp(name + n - 4, ".bin")) {
        n -= 4;
    }
    if (n >= cap)
        return -1;
    for (size_t i = 0; i < n; i++) {
        char c = name[i];
        out[i] = c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
    }
    out[n] = '\0';
    return 0;
}

const char *model_name_known(const char *name)
{
    char bare[NAME_CAP];
    if (!name || bare_name(name, bare, sizeof bare) != 0)
        return NULL;
    for (int i = 0; i < N_KNOWN; i++)
        if (!strcmp(bare, KNOWN[i]))
            return KNOWN[i];
    return NULL;
}

static int is_separator(char c)
{
    return c == ' ' || c == '-' || c == '_' || c == '.';
}

/* The edit distance of a and b in half steps: an insertion, a deletion, a
 * substitution or a swap of two neighbours costs 2, one separator for
 * another ("tiny q8" for "tiny-q8") 1. With prefix set, the distance of a
 * to the nearest start of b, for a name cut short. */
static int distance(const char *a, const char *b, int prefix)
{
    int n = (int)strlen(a), m = (int)strlen(b);
    if (n >= NAME_CAP || m >= KNOWN_CAP)
        return INT_MAX / 2;
    int d[NAME_CAP + 1][KNOWN_CAP + 1] = {{0}};
    for (int i = 0; i <= n; i++)
        d[i][0] = 2 * i;
    for (int j = 0; j <= m; j++)
        d[0][j] = 2 * j;
    for (int i = 1; i <= n; i++)
        for (int j = 1; j <= m; j++) {
            char x = a[i - 1], y = b[j - 1];
            int sub = x == y ? 0 : is_separator(x) && is_separator(y) ? 1 : 2;
            int best = d[i - 1][j - 1] + sub;
            if (d[i - 1][j] + 2 < best)
                best = d[i - 1][j] + 2;
            if (d[i][j - 1] + 2 < best)
                best = d[i][j - 1] + 2;
            if (i > 1 && j > 1 && x == b[j - 2] && a[i - 2] == y && d[i - 2][j - 2] + 2 < best)
                best = d[i - 2][j - 2] + 2;
            d[i][j] = best;
        }
    if (!prefix)
        return d[n][m];
    int best = d[n][0];
    for (int j = 1; j <= m; j++)
        if (d[n][j] < best)
            best = d[n][j];
    return best;
}

int model_name_nearest(const char *name, const char **out, int max)
{
    char bare[NAME_CAP];
    if (!name || max < 1 || bare_name(name, bare, sizeof bare) != 0 || strchr(bare, '/'))
        return 0;
    int len = (int)strlen(bare);
    /* About one slip in two characters is still a name meant; a name cut
     * short costs one half step more than its start. */
    int score[N_KNOWN], best = INT_MAX;
    for (int i = 0; i < N_KNOWN; i++) {
        score[i] = distance(bare, KNOWN[i], 0);
        if (len >= 3) {
            int cut = distance(bare, KNOWN[i], 1) + 1;
            if (cut < score[i])
                score[i] = cut;
        }
        /* measured against the shorter of the two names, so that a long
         * name is not meant by any short one */
        int shorter = (int)strlen(KNOWN[i]) < len ? (int)strlen(KNOWN[i]) : len;
        int bound = shorter < 2 ? 2 : shorter > 8 ? 8 : shorter;
        if (score[i] > bound)
            score[i] = INT_MAX;
        if (score[i] < best)
            best = score[i];
    }
    if (best == INT_MAX)
        return 0;
    int found = 0;
    for (int i = 0; i < N_KNOWN && found < max; i++)
        if (score[i] == best)
            out[found++] = KNOWN[i];
    return found;
}

void model_name_suggestion(const char *name, char *out, size_t cap)
{
    const char *near[3];
    int n = model_name_nearest(name, near, 3);
    if (cap)
        out[0] = '\0';
    if (!n)
        return;
    size_t used = (size_t)snprintf(out, cap, " (did you mean ");
    for (int i = 0; i < n && used < cap; i++)
        used += (size_t)snprintf(out + used, cap - used, "%s%s",
                                 i == 0 ? "" : i + 1 < n ? ", " : " or ", near[i]);
    if (used < cap)
        snprintf(out + used, cap - used, "?)");
}

const char *model_name_multilingual(const char *name)
{
    const char *known = model_name_known(name);
    const char *en = known ? strstr(known, ".en") : NULL;
    if (!en)
        return NULL;
    char other[NAME_CAP];
    snprintf(other, sizeof other, "%.*s%s", (int)(en - known), known, en + 3);
    return model_name_known(other);
}

extern "C" TARNOVOX_API int tarnovox_model_name(const char *name, char *out, int32_t cap,
                                                struct tarnovox_error *err)
{
    if (!name || !name[0] || !out || cap < 1) {
        if (out && cap > 0)
            out[0] = '\0';
        fill_error(err, TARNOVOX_E_ARGUMENT, "model name or output buffer missing");
        return TARNOVOX_E_ARGUMENT;
    }
    out[0] = '\0';
    const char *known = model_name_known(name);
    int quoted = (int)utf8_quote_len(name, 100);
    if (!known) {
        char hint[128];
        model_name_suggestion(name, hint, sizeof hint);
        fill_error(err, TARNOVOX_E_MODEL, "unknown model '%.*s'%s", quoted, name,
                   hint[0] ? hint : " (tarnovox-models list names the known ones)");
        return TARNOVOX_E_MODEL;
    }
    if (strlen(known) >= (size_t)cap) {
        fill_error(err, TARNOVOX_E_ARGUMENT, "model name longer than %d bytes", cap - 1);
        return TARNOVOX_E_ARGUMENT;
    }
    memcpy(out, known, strlen(known) + 1);
    fill_error(err, TARNOVOX_OK, "%s", "");
    return TARNOVOX_OK;
}

static int english(const char *language)
{
    return !language || !language[0] || !strcasecmp(language, "en") ||
           !strcasecmp(language, "auto");
}

extern "C" TARNOVOX_API int tarnovox_model_for_language(const char *name, const char *language,
                                                        char *out, int32_t cap)
{
    if (!name || !name[0] || !out || cap < 1) {
        if (out && cap > 0)
            out[0] = '\0';
        return TARNOVOX_E_ARGUMENT;
    }
    const char *other = english(language) ? NULL : model_name_multilingual(name);
    const char *pick = other ? other : name;
    if (strlen(pick) >= (size_t)cap) {
        out[0] = '\0';
        return TARNOVOX_E_ARGUMENT;
    }
    memcpy(out, pick, strlen(pick) + 1);
    return TARNOVOX_OK;
}
