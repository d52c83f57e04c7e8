/* Where a final may end while the speech goes on. */
#include "agreement.h"

/* The key of the len bytes of a word at s: ASCII letters and digits in
 * lower case, other ASCII left out, bytes past ASCII kept; at most cap - 1
 * bytes. Returns the key's length. */
static size_t word_key(const char *s, size_t len, char *key, size_t cap)
{
    size_t k = 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)s[i];
        if (c >= 'A' && c <= 'Z')
            c = (unsigned char)(c - 'A' + 'a');
        else if (c < 0x80 && !(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9'))
            continue;
        if (k + 1 < cap)
            key[k++] = (char)c;
    }
    key[k] = '\0';
    return k;
}

/* Whether the word of prev at [at, end) has the key of the word w of
 * text. */
static int same_word(const char *prev, size_t at, size_t end, const char *text,
                     const struct word_span *w)
{
    char a[64], b[64];
    size_t la = word_key(prev + at, end - at, a, sizeof a);
    size_t lb = word_key(text + w->at, w->len, b, sizeof b);
    if (la != lb)
        return 0;
    for (size_t i = 0; i < la; i++)
        if (a[i] != b[i])
            return 0;
    return 1;
}

int said_in(const char *prev, size_t prev_len, const char *text, const struct word_span *w,
            int first, int last)
{
    if (first < 0 || last < first)
        return 0;
    /* each word of prev in turn as the run's first */
    for (size_t start = 0; start < prev_len;) {
        size_t at = start;
        int i = first;
        while (i <= last && at < prev_len) {
            size_t end = at;
            while (end < prev_len && prev[end] != ' ')
                end++;
            if (!same_word(prev, at, end, text, &w[i]))
                break;
            i++;
            at = end + 1;
        }
        if (i > last)
            return 1;
        while (start < prev_len && prev[start] != ' ')
            start++;
        start++;
    }
    return 0;
}

/* Whether the decoder's times of a word can be trusted. */
static int timed(const struct word_span *w)
{
    return w->t1_ms > w->t0_ms && w->t1_ms - w->t0_ms <= AGREED_WORD_MAX_MS;
}

/* The last byte of a word, closing quotes and brackets aside. */
static char closing_mark(const char *text, const struct word_span *w)
{
    for (int i = (int)w->len - 1; i >= 0; i--) {
        char c = text[w->at + i];
        if (c != '"' && c != '\'' && c != ')')
            return c;
    }
    return '\0';
}

int agreed_commit(const char *text, const struct word_span *w, int n, const char *prev,
                  size_t prev_len, int64_t u0_ms, int64_t newest_ms, int64_t lag_ms)
{
    int found = -1;
    for (int i = 0; i < n; i++) {
        if (w[i].t1_ms > newest_ms - lag_ms || !timed(&w[i]))
            break;
        if (i + 1 < n && !timed(&w[i + 1]))
            break;
        char c = closing_mark(text, &w[i]);
        int sentence = c == '.' || c == '?' || c == '!';
        int clause = (c == ',' || c == ';' || c == ':') && w[i].t1_ms - u0_ms >= AGREED_CLAUSE_MS;
        if (w[i].t1_ms - u0_ms < AGREED_MIN_MS || !(sentence || clause))
            continue;
        int first = i + 1 >= AGREED_TAIL_WORDS ? i + 1 - AGREED_TAIL_WORDS : 0;
        if (said_in(prev, prev_len, text, w, first, i))
            found = i;
    }
    return found;
}
