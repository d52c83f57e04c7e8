#include "words.h"

#include <string.h>

/* How far past the previous match a word of the text is looked for among
 * the heard words: the repeat guard and the echo cut drop runs of words
 * from the text, the cleaning drops bracketed noise. */
enum { LOOK_AHEAD = 24 };

void heard_clear(struct heard_words *h)
{
    h->len = 0;
    h->text[0] = '\0';
    h->n = 0;
    h->brk = 1;
}

void heard_break(struct heard_words *h)
{
    h->brk = 1;
}

void heard_add(struct heard_words *h, const char *piece, int64_t t0_ms, int64_t t1_ms, float p)
{
    size_t m = piece ? strlen(piece) : 0;
    // An empty list counts as a start, so w[n - 1] below exists even when no break was set.
    int starts = h->brk || h->n == 0 || (m > 0 && piece[0] == ' ');
    while (m > 0 && piece[0] == ' ' && starts) {
        piece++;
        m--;
    }
    // The extra 1 is the terminator. Returning here leaves brk as it was, so a pending break waits
    // for the next piece that is stored.
    if (m == 0 || h->len + m + 1 > sizeof h->text)
        return;
    if (starts && h->n < WORDS_CAP) {
        struct word_span *w = &h->w[h->n++];
        w->at = (uint16_t)h->len;
        w->len = 0;
        w->n_tokens = 0;
        w->t0_ms = t0_ms;
        w->t1_ms = t1_ms;
        w->p_sum = 0.0f;
    }
    h->brk = 0;
    struct word_span *w = &h->w[h->n - 1];
    memcpy(h->text + h->len, piece, m);
    h->len += m;
    h->text[h->len] = '\0';
    w->len = (uint16_t)(h->len - w->at);
    w->n_tokens++;
    w->p_sum += p;
    if (t0_ms < w->t0_ms)
        w->t0_ms = t0_ms;
    if (t1_ms > w->t1_ms)
        w->t1_ms = t1_ms;
}

float word_p(const struct word_span *w)
{
    return w->n_tokens > 0 ? w->p_sum / (float)w->n_tokens : w->p_sum;
}

static int same_bytes(const char *a, size_t na, const char *b, size_t nb)
{
    return na == nb && memcmp(a, b, na) == 0;
}

/* Letters, digits and every byte of a multi-byte character, ASCII
 * letters in lower case. */
static size_t folded(const char *s, size_t n, char *out, size_t cap)
{
    size_t o = 0;
    for (size_t i = 0; i < n && o < cap; i++) {
        unsigned char c = (unsigned char)s[i];
        if (c >= 'A' && c <= 'Z')
            out[o++] = (char)(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0x80)
            out[o++] = (char)c;
    }
    return o;
}

static int same_folded(const char *a, size_t na, const char *b, size_t nb)
{
    char fa[64], fb[64];
    // Folding never lengthens a word, so up to 64 bytes fit whole; longer words are compared byte
    // for byte in both passes.
    if (na > sizeof fa || nb > sizeof fb)
        return same_bytes(a, na, b, nb);
    size_t ma = folded(a, na, fa, sizeof fa), mb = folded(b, nb, fb, sizeof fb);
    // Punctuation alone folds to nothing; without the check on ma, "-" would match "...".
    return ma > 0 && same_bytes(fa, ma, fb, mb);
}

/* The heard word from `from` on that word w of text matches, or -1. */
static int find_heard(const char *text, const struct word_span *w, const struct heard_words *h,
                      int from)
{
    int to = from + LOOK_AHEAD < h->n ? from + LOOK_AHEAD : h->n;
    // The exact pass covers the whole window first, so a later exact match beats a nearer folded
    // one: "The" against heard "the", "The" takes the second.
    for (int pass = 0; pass < 2; pass++)
        for (int k = from; k < to; k++) {
            const char *a = text + w->at, *b = h->text + h->w[k].at;
            if (pass == 0 ? same_bytes(a, w->len, b, h->w[k].len)
                          : same_folded(a, w->len, b, h->w[k].len))
                return k;
        }
    return -1;
}

/* Gives the unmatched words [a, b) the time from lo to hi, by length. */
static void share_time(struct word_span *out, int a, int b, int64_t lo, int64_t hi)
{
    if (hi < lo)
        hi = lo;
    size_t total = 0;
    for (int i = a; i < b; i++)
        total += out[i].len;
    size_t done = 0;
    for (int i = a; i < b; i++) {
        // Words of 2 and 6 bytes over 1000..1800 ms get 1000..1200 and 1200..1800, each starting
        // where the one before ends.
        out[i].t0_ms = lo + (int64_t)((double)(hi - lo) * (double)done / (double)total);
        done += out[i].len;
        out[i].t1_ms = lo + (int64_t)((double)(hi - lo) * (double)done / (double)total);
    }
}

int match_words(const char *text, size_t len, const struct heard_words *h, int64_t t0_ms,
                int64_t t1_ms, float p_default, struct word_span *out, int cap, float *p_text)
{
    int n = 0;
    size_t i = 0;
    while (i < len && n < cap) {
        while (i < len && text[i] == ' ')
            i++;
        if (i >= len)
            break;
        size_t j = i;
        while (j < len && text[j] != ' ')
            j++;
        if (n == cap - 1)
            j = len;  /* the last word of the room takes the rest */
        out[n].at = (uint16_t)i;
        out[n].len = (uint16_t)(j - i);
        out[n].n_tokens = -1;  /* not matched yet */
        n++;
        i = j;
    }
    double p_sum = 0.0;
    int tokens = 0;
    int from = 0;
    for (int k = 0; k < n; k++) {
        int m = find_heard(text, &out[k], h, from);
        if (m < 0)
            continue;
        out[k].t0_ms = h->w[m].t0_ms;
        out[k].t1_ms = h->w[m].t1_ms;
        out[k].n_tokens = h->w[m].n_tokens;
        out[k].p_sum = h->w[m].p_sum;
        p_sum += h->w[m].p_sum;
        tokens += h->w[m].n_tokens;
        // A heard word is used at most once, so repeated words pair up in order. An unmatched word
        // leaves from alone, and the next word searches the same window.
        from = m + 1;
    }
    // Weighted by tokens, not words: sums of 2.4 over 3 tokens and 0.4 over 1 give 0.7, where
    // averaging the two words would give 0.6.
    float p_mean = tokens > 0 ? (float)(p_sum / tokens) : p_default;
    for (int k = 0; k < n;) {
        if (out[k].n_tokens >= 0) {
            k++;
            continue;
        }
        int e = k;
        while (e < n && out[e].n_tokens < 0)
            e++;
        int64_t lo = k > 0 ? out[k - 1].t1_ms : t0_ms;
        int64_t hi = e < n ? out[e].t0_ms : t1_ms;
        share_time(out, k, e, lo, hi);
        for (int q = k; q < e; q++) {
            out[q].n_tokens = 0;
            out[q].p_sum = p_default;
        }
        k = e;
    }
    clamp_word_times(out, n, t0_ms, t1_ms);
    if (p_text)
        *p_text = p_mean;
    return n;
}

void clamp_word_times(struct word_span *w, int n, int64_t t0_ms, int64_t t1_ms)
{
    // Within 0..1000 ms, words at 100..500 and 400..1200 become 100..500 and 500..1000: the end of
    // one word is the floor of the next.
    int64_t floor = t0_ms;
    for (int k = 0; k < n; k++) {
        int64_t a = w[k].t0_ms < floor ? floor : w[k].t0_ms;
        if (a > t1_ms)
            a = t1_ms;
        int64_t b = w[k].t1_ms < a ? a : w[k].t1_ms;
        if (b > t1_ms)
            b = t1_ms;
        w[k].t0_ms = a;
        w[k].t1_ms = b;
        floor = b;
    }
}

/* One step of whisper.cpp's times: a word this short was given no audio. */
enum { COLLAPSED_MS = 10 };

/* Far above what anyone says: about three words a second is ordinary
 * speech, six fast. */
enum { MAX_WORDS_PER_SECOND = 6 };

int copy_is_invented(const struct word_span *w, int n, int first, int copy, int64_t audio_ms)
{
    if (first < 0 || copy <= first || copy >= n)
        return 0;
    if (audio_ms > 0 && (int64_t)n * 1000 > (int64_t)MAX_WORDS_PER_SECOND * audio_ms)
        return 1;
    int64_t first_ms = w[copy - 1].t1_ms - w[first].t0_ms;
    int64_t copy_ms = w[n - 1].t1_ms - w[copy].t0_ms;
    return first_ms > 0 && 4 * copy_ms < first_ms;
}

void spread_collapsed_end(struct word_span *w, int n, int64_t end_ms)
{
    if (n < 2)
        return;
    int a = n - 1;
    int64_t at = w[n - 1].t0_ms;
    if (w[n - 1].t1_ms - at > COLLAPSED_MS)
        return;
    while (a > 0 && w[a - 1].t1_ms - w[a - 1].t0_ms <= COLLAPSED_MS &&
           at - w[a - 1].t0_ms <= COLLAPSED_MS)
        a--;
    int m = n - a;
    if (m < 2)
        return;
    /* the words before the run were stretched over the run's audio: as
     * many of them as the run has share the time with it */
    int from = a - m > 0 ? a - m : 0;
    int64_t lo = w[from].t0_ms, hi = end_ms > w[n - 1].t1_ms ? end_ms : w[n - 1].t1_ms;
    if (hi - lo < (int64_t)COLLAPSED_MS * (n - from))
        return;
    share_time(w, from, n, lo, hi);
}
