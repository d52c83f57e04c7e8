/* The repetition guard: a greedy decode that falls into a loop repeats one
 * phrase until the token limit ("ignore it. ignore it. ignore it. ...").
 * Three or more consecutive copies of the same run of words are cut back
 * to one; two copies ("no, no", "very very") are ordinary speech, unless
 * the run is a whole clause of LONG_PHRASE_WORDS or more, which a beam
 * search sometimes says twice over and a speaker hardly ever does. */
#include "text.h"

#include <stdlib.h>
#include <string.h>

enum { MAX_PHRASE_WORDS = 10, MIN_COPIES = 3, LONG_PHRASE_WORDS = 6 };

struct word {
    size_t at;   /* offset in the text */
    size_t len;  /* bytes, punctuation included */
};

static int ascii_alnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

static unsigned char lower(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + 32) : c;
}

/* Whether words a and b have the same letters, digits and non-ASCII bytes,
 * ASCII case ignored ("It." and "it,"), or with prefix set, whether a's
 * are the start of b's ("On" of "on-ported"). */
static int word_matches(const char *text, const struct word *a, const struct word *b,
                        int prefix)
{
    const unsigned char *p = (const unsigned char *)text + a->at, *pe = p + a->len;
    const unsigned char *q = (const unsigned char *)text + b->at, *qe = q + b->len;
    for (;;) {
        while (p < pe && *p < 0x80 && !ascii_alnum(*p))
            p++;
        while (q < qe && *q < 0x80 && !ascii_alnum(*q))
            q++;
        if (p == pe)
            return prefix || q == qe;
        if (q == qe || lower(*p) != lower(*q))
            return 0;
        p++;
        q++;
    }
}

static int same_word(const char *text, const struct word *a, const struct word *b)
{
    return word_matches(text, a, b, 0);
}

static int starts_word(const char *text, const struct word *a, const struct word *b)
{
    return word_matches(text, a, b, 1);
}

static size_t split_words(const char *text, size_t len, struct word *w)
{
    size_t n = 0, i = 0;
    while (i < len) {
        while (i < len && text[i] == ' ')
            i++;
        if (i == len)
            break;
        size_t s = i;
        while (i < len && text[i] != ' ')
            i++;
        w[n].at = s;
        w[n].len = i - s;
        n++;
    }
    return n;
}

static int same_phrase(const char *text, const struct word *w, size_t a, size_t b, size_t k)
{
    for (size_t j = 0; j < k; j++)
        if (!same_word(text, &w[a + j], &w[b + j]))
            return 0;
    return 1;
}

/* Words covered by copies of the k-word phrase at i, when there are at
 * least MIN_COPIES of them; else 0. */
static size_t loop_span(const char *text, const struct word *w, size_t n, size_t i, size_t k)
{
    size_t copies = 1;
    while (i + (copies + 1) * k <= n && same_phrase(text, w, i, i + copies * k, k))
        copies++;
    return copies >= MIN_COPIES ? copies * k : 0;
}

size_t collapse_repeats(char *text, size_t len)
{
    if (len == 0)
        return 0;
    struct word *w = (struct word *)malloc((len / 2 + 1) * sizeof *w);
    char *out = (char *)malloc(len + 1);
    if (!w || !out) {  /* the text stays as it was */
        free(w);
        free(out);
        return len;
    }
    size_t n = split_words(text, len, w), o = 0, i = 0;
    while (i < n) {
        size_t best_k = 1, best_span = 0;
        for (size_t k = 1; k <= MAX_PHRASE_WORDS && i + MIN_COPIES * k <= n; k++) {
            size_t span = loop_span(text, w, n, i, k);
            if (span > best_span) {
                best_span = span;
                best_k = k;
            }
        }
        for (size_t k = (n - i) / 2; k >= LONG_PHRASE_WORDS && 2 * k > best_span; k--) {
            if (!same_phrase(text, w, i, i + k, k))
                continue;
            size_t copies = 2;
            while (i + (copies + 1) * k <= n && same_phrase(text, w, i, i + copies * k, k))
                copies++;
            best_span = copies * k;
            best_k = k;
            break;
        }
        /* A loop that ends the text was cut off by the decoder's end,
         * often a word or part of one into its next copy ("on-ported
         * license. On-ported license. On-ported license. On"): that start
         * of a copy goes with the copies. */
        size_t rest = n - (i + best_span), tail = i + best_span;
        if (best_span >= MIN_COPIES * best_k && rest > 0 && rest <= best_k &&
            same_phrase(text, w, i, tail, rest - 1) &&
            starts_word(text, &w[n - 1], &w[i + rest - 1]))
            best_span += rest;
        size_t keep = best_span ? best_k : 1;
        for (size_t j = i; j < i + keep; j++) {
            if (o)
                out[o++] = ' ';
            memcpy(out + o, text + w[j].at, w[j].len);
            o += w[j].len;
        }
        i += best_span ? best_span : 1;
    }
    memcpy(text, out, o);
    text[o] = '\0';
    free(w);
    free(out);
    return o;
}

int ends_in_loop(const int32_t *ids, int n, int max_phrase)
{
    for (int k = 1; k <= max_phrase && MIN_COPIES * k <= n; k++) {
        int copies = 1;
        while ((copies + 1) * k <= n &&
               !memcmp(ids + n - k, ids + n - (copies + 1) * k, (size_t)k * sizeof *ids))
            copies++;
        if (copies >= MIN_COPIES)
            return 1;
    }
    return 0;
}

/* Two texts' words in one buffer, a's and then b's, each word's offset
 * into that buffer: the comparisons run over both alike. */
struct joined_words {
    char *text;
    struct word *w;
    size_t na, nb;
};

/* 0, or -1 for want of memory (then nothing is held). */
static int join_words(const char *a, size_t a_len, const char *b, size_t b_len,
                      struct joined_words *j)
{
    size_t all = a_len + 1 + b_len;
    j->text = (char *)malloc(all + 1);
    j->w = (struct word *)malloc((all / 2 + 2) * sizeof *j->w);
    if (!j->text || !j->w) {
        free(j->text);
        free(j->w);
        return -1;
    }
    memcpy(j->text, a, a_len);
    j->text[a_len] = ' ';
    memcpy(j->text + a_len + 1, b, b_len);
    j->text[all] = '\0';
    j->na = split_words(j->text, a_len, j->w);
    j->nb = split_words(j->text + a_len + 1, b_len, j->w + j->na);
    for (size_t k = 0; k < j->nb; k++)
        j->w[j->na + k].at += a_len + 1;
    return 0;
}

static void free_joined(struct joined_words *j)
{
    free(j->text);
    free(j->w);
}

size_t drop_echo(char *text, size_t len, const char *prev)
{
    size_t plen = prev ? strlen(prev) : 0;
    if (len == 0 || plen == 0)
        return len;
    /* the previous text's words first */
    struct joined_words j;
    if (join_words(prev, plen, text, len, &j) != 0)
        return len;
    size_t np = j.na, nt = j.nb;
    size_t drop = 0;
    for (size_t k = np < nt ? np : nt; k >= 2 && !drop; k--)
        if (same_phrase(j.text, j.w, np - k, np, k))
            drop = k;
    size_t out = len;
    if (drop) {
        size_t from = drop < nt ? j.w[np + drop].at - (plen + 1) : len;
        out = len - from;
        memmove(text, text + from, out);
        text[out] = '\0';
    }
    free_joined(&j);
    return out;
}

/* Runs of words longer than this are not compared as copies: a decode's
 * invented copy is one sentence. */
enum { NEAR_COPY_MAX_WORDS = 64, NEAR_COPY_MIN_WORDS = 4 };

/* The word-level edit distance between the runs of na words at a and of
 * nb words at b (both at most NEAR_COPY_MAX_WORDS), words compared as
 * same_word does. */
static size_t run_distance(const char *text, const struct word *w, size_t a, size_t na,
                           size_t b, size_t nb)
{
    size_t row[NEAR_COPY_MAX_WORDS + 1], next[NEAR_COPY_MAX_WORDS + 1];
    for (size_t j = 0; j <= nb; j++)
        row[j] = j;
    for (size_t i = 1; i <= na; i++) {
        next[0] = i;
        for (size_t j = 1; j <= nb; j++) {
            size_t sub = row[j - 1] + !same_word(text, &w[a + i - 1], &w[b + j - 1]);
            size_t del = row[j] + 1, ins = next[j - 1] + 1;
            size_t best = sub < del ? sub : del;
            next[j] = best < ins ? best : ins;
        }
        memcpy(row, next, (nb + 1) * sizeof *row);
    }
    return row[nb];
}

/* Whether runs of na and nb words differ in at most a quarter of the
 * longer one's words (one word at least). */
static int near_runs(const char *text, const struct word *w, size_t a, size_t na, size_t b,
                     size_t nb)
{
    size_t longer = na > nb ? na : nb;
    size_t allowed = longer / 4 > 0 ? longer / 4 : 1;
    size_t gap = na > nb ? na - nb : nb - na;
    return gap <= allowed && run_distance(text, w, a, na, b, nb) <= allowed;
}

int near_copy_words(const char *a, size_t a_len, const char *b, size_t b_len)
{
    struct joined_words j;
    if (join_words(a, a_len, b, b_len, &j) != 0)
        return 0;
    int near = j.na >= NEAR_COPY_MIN_WORDS && j.nb >= NEAR_COPY_MIN_WORDS &&
               j.na <= NEAR_COPY_MAX_WORDS && j.nb <= NEAR_COPY_MAX_WORDS &&
               near_runs(j.text, j.w, 0, j.na, j.na, j.nb);
    free_joined(&j);
    return near;
}

int find_end_copy(const char *text, size_t len, struct end_copy *out)
{
    if (len == 0)
        return 0;
    struct word *w = (struct word *)malloc((len / 2 + 1) * sizeof *w);
    if (!w)
        return 0;
    size_t n = split_words(text, len, w);
    int found = 0;
    /* The longest copy first: a long sentence said twice also ends in
     * short runs that match. Of the first copies that the second may
     * copy, the nearest by distance, then by length. */
    size_t top = n > NEAR_COPY_MIN_WORDS ? n - NEAR_COPY_MIN_WORDS : 0;
    if (top > NEAR_COPY_MAX_WORDS)
        top = NEAR_COPY_MAX_WORDS;
    for (size_t nb = top; nb >= NEAR_COPY_MIN_WORDS && !found; nb--) {
        size_t b = n - nb, slack = nb / 4 > 0 ? nb / 4 : 1;
        size_t best = (size_t)-1, best_na = 0;
        for (size_t na = nb > slack ? nb - slack : 1; na <= nb + slack && na <= b; na++) {
            if (na > NEAR_COPY_MAX_WORDS || na < NEAR_COPY_MIN_WORDS)
                continue;
            /* a copy begins or ends as the run before it does: the
             * distance, the costly part, only for those */
            if (!same_word(text, &w[b - 1], &w[n - 1]) && !same_word(text, &w[b - na], &w[b]))
                continue;
            size_t longer = na > nb ? na : nb;
            size_t allowed = longer / 4 > 0 ? longer / 4 : 1;
            size_t d = run_distance(text, w, b - na, na, b, nb);
            if (d > allowed)
                continue;
            size_t off = na > nb ? na - nb : nb - na, best_off = best_na > nb ? best_na - nb : nb - best_na;
            if (d < best || (d == best && off < best_off)) {
                best = d;
                best_na = na;
            }
        }
        if (best_na) {
            out->first_word = (int)(b - best_na);
            out->copy_word = (int)b;
            out->n_words = (int)n;
            out->copy_at = w[b].at;
            found = 1;
        }
    }
    free(w);
    return found;
}
