#include "text.h"

#include "clock.h"

#include <stdlib.h>
#include <string.h>

/* Measures the UTF-8 sequence at s. Returns its length when it is well
 * formed. Otherwise returns 0 and sets *bad to the length of its maximal
 * well-formed prefix (at least 1), and *cut to 1 when the sequence broke
 * only because the text ended. */
static int utf8_seq(const unsigned char *s, int *bad, int *cut)
{
    unsigned char c = s[0];
    unsigned char lo = 0x80, hi = 0xBF;
    int need;
    *bad = 1;
    *cut = 0;
    if (c < 0x80) return 1;
    // The lead byte fixes the length, and lo and hi narrow the first continuation byte: E0 and F0
    // raise lo to refuse overlong forms, ED lowers hi to refuse surrogates, and F4 lowers it to
    // stop at U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) { need = 2; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) { need = 2; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) { need = 3; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) { need = 3; hi = 0x8F; }
    else return 0;
    for (int i = 1; i <= need; i++) {
        unsigned char b = s[i];
        // The terminator is below 0x80 and so fails here, which keeps the scan from reading past
        // the end of the string.
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) {
            *bad = i;
            *cut = b == 0;
            return 0;
        }
    }
    return need + 1;
}

size_t utf8_repair(const char *src, char *out)
{
    const unsigned char *s = (const unsigned char *)src;
    size_t o = 0;
    while (*s) {
        int bad, cut;
        int len = utf8_seq(s, &bad, &cut);
        if (len > 0) {
            memcpy(out + o, s, (size_t)len);
            o += (size_t)len;
            s += len;
            continue;
        }
        if (cut)
            break;
        // One bad byte can grow to three, hence the room of 3 * strlen(src) + 1. Only the bad
        // prefix is skipped: E2 28 gives U+FFFD and then keeps the "(".
        memcpy(out + o, "\xEF\xBF\xBD", 3);
        o += 3;
        s += bad;
    }
    out[o] = '\0';
    return o;
}

int utf8_valid(const char *s, size_t n)
{
    const unsigned char *u = (const unsigned char *)s;
    size_t i = 0;
    while (i < n) {
        int bad, cut;
        int len = utf8_seq(u + i, &bad, &cut);
        // A character that is well formed but runs across n counts as invalid.
        if (len <= 0 || i + (size_t)len > n)
            return 0;
        i += (size_t)len;
    }
    return 1;
}

size_t utf8_cut(const char *s, size_t max)
{
    size_t n = max;
    // Looks at the first byte left out: for 61 C3 A9 with max 2, s[2] is a continuation byte, so n
    // drops to 1 and the whole character goes.
    while (n > 0 && ((unsigned char)s[n] & 0xC0) == 0x80)
        n--;
    return n;
}

char *utf8_repaired_copy(const char *text)
{
    if (!text)
        text = "";
    size_t n = strlen(text);
    char *out = (char *)malloc(3 * n + 1);
    if (!out)
        return NULL;
    size_t len = utf8_repair(text, out);
    // Shrinking is optional; if realloc fails, the larger block is still valid and is returned.
    if (len < 3 * n) {
        char *fit = (char *)realloc(out, len + 1);
        if (fit)
            out = fit;
    }
    return out;
}

static int is_blank(unsigned char c)
{
    return c == 0x09 || c == 0x0A || c == 0x0D || c == 0x20;
}

int segment_kept(const char *text)
{
    if (!text || !text[0])
        return 0;
    int wordy = 0;
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        unsigned char c = *p;
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
            (c >= 'a' && c <= 'z') || c >= 0x80) {
            wordy = 1;
            break;
        }
    }
    if (!wordy)
        return 0;
    const unsigned char *p = (const unsigned char *)text;
    while (*p && is_blank(*p))
        p++;
    return !(*p == '(' || *p == '*' || *p == '[');
}

/* The bytes of a musical symbol at s (U+2669..U+266F, U+1F3B5, U+1F3B6,
 * U+1F3BC), or 0: whisper writes them for music, never for words. */
static size_t music_symbol(const unsigned char *s)
{
    if (s[0] == 0xE2 && s[1] == 0x99 && s[2] >= 0xA9 && s[2] <= 0xAF)
        return 3;
    if (s[0] == 0xF0 && s[1] == 0x9F && s[2] == 0x8E &&
        (s[3] == 0xB5 || s[3] == 0xB6 || s[3] == 0xBC))
        return 4;
    return 0;
}

size_t strip_nonspeech(const char *text, char *out, size_t cap)
{
    size_t o = 0;
    if (cap == 0)
        return 0;
    const unsigned char *p = (const unsigned char *)(text ? text : "");
    while (*p && o + 1 < cap) {
        size_t m = music_symbol(p);
        if (m) {
            p += m;
            continue;
        }
        /* a sound label ("[BLANK_AUDIO]", "[Music]"): up to its closing
         * bracket, or to the end when it has none */
        if (*p == '[') {
            while (*p && *p != ']')
                p++;
            if (*p)
                p++;
            continue;
        }
        out[o++] = (char)*p++;
    }
    /* out of room inside a character: the part of it copied goes */
    if ((*p & 0xC0) == 0x80) {
        while (o > 0 && ((unsigned char)out[o - 1] & 0xC0) == 0x80)
            o--;
        if (o > 0 && (unsigned char)out[o - 1] >= 0xC0)
            o--;
    }
    out[o] = '\0';
    return o;
}

/* Length of s[0..n) without an unfinished UTF-8 sequence at its end. */
static size_t whole_characters(const char *s, size_t n)
{
    size_t back = 0;
    // Steps back over at most three continuation bytes to the lead. An ending of E2 82 gives back
    // 1 and want 3, so both bytes are dropped.
    while (back < 3 && back < n && ((unsigned char)s[n - 1 - back] & 0xC0) == 0x80)
        back++;
    if (back == n)
        return n;
    unsigned char lead = (unsigned char)s[n - 1 - back];
    size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return (lead >= 0xC0 && want > back + 1) ? n - 1 - back : n;
}

size_t clean_segment(const char *text, char *out)
{
    size_t o = 0;
    int after_word = 0;
    for (const unsigned char *p = (const unsigned char *)text;
         *p && o < SEGMENT_TEXT_CAP - 1; p++) {
        if (!is_blank(*p)) {
            out[o++] = (char)*p;
            after_word = 1;
        } else if (after_word) {
            // A space is written only after a word byte, so leading blanks vanish and a run leaves
            // one; the loop after the cut removes a trailing one.
            out[o++] = ' ';
            after_word = 0;
        }
    }
    /* A cut through a multi-byte character would leave a fragment that
     * can only be shown as a replacement character once other text
     * follows it; end at the last whole character instead. */
    if (o == SEGMENT_TEXT_CAP - 1)
        o = whole_characters(out, o);
    while (o > 0 && out[o - 1] == ' ')
        o--;
    out[o] = '\0';
    return o;
}

int join_segment(char *joined, size_t *len, size_t cap, const char *seg, size_t m)
{
    // The 2 reserves the separator even for the first segment. With cap 10, length 3 and m 4, the
    // sum 9 just fits and the result is 8 bytes.
    if (*len + m + 2 > cap - 1)
        return 0;
    if (*len)
        joined[(*len)++] = ' ';
    memcpy(joined + *len, seg, m);
    *len += m;
    joined[*len] = '\0';
    return 1;
}

void result_times(int64_t end, int64_t text_t0_ms, int64_t text_t1_ms,
                  int64_t committed_ms, int64_t *t0_ms, int64_t *t1_ms)
{
    int64_t end_ms = samples_to_ms(end);
    int64_t t1 = end_ms < text_t1_ms ? end_ms : text_t1_ms;
    int64_t t0 = text_t0_ms > committed_ms ? text_t0_ms : committed_ms;
    *t1_ms = t1;
    *t0_ms = t0 < t1 ? t0 : t1;
}

int32_t result_latency(int64_t now_us, int64_t t_start_us, int64_t t1_ms)
{
    int64_t now_ms = (now_us - t_start_us) / 1000;
    int32_t lat = (int32_t)(now_ms - t1_ms);
    return lat < 0 ? 0 : lat;
}

int live_is_repeat(const char *text, size_t len, const char *prev, int32_t prev_len,
                   int64_t utterance_t1)
{
    // A closed utterance has time -1 and never matches. Lengths are compared first, so memcmp
    // stays within both texts.
    return utterance_t1 > 0 && (int64_t)len == prev_len && !memcmp(text, prev, len);
}

/* One position of the encoder's context covers 20 ms of audio. */
enum { SAMPLES_PER_AUDIO_CTX = 20 * SAMPLES_PER_MS };

int audio_ctx_for(int64_t n, int model_audio_ctx)
{
    int64_t want = n / SAMPLES_PER_AUDIO_CTX + 160;
    if (want > model_audio_ctx)
        want = model_audio_ctx;
    return want < 100 ? 100 : (int)want;
}

int32_t decode_token_cap(int32_t max_tokens, int32_t per_second, int64_t audio_ms)
{
    if (per_second <= 0)
        return max_tokens;
    int64_t cap = (int64_t)per_second * (audio_ms > 0 ? audio_ms : 0) / 1000 + TOKEN_CAP_SLACK;
    return cap < max_tokens ? (int32_t)cap : max_tokens;
}

size_t prompt_start(const char *text, size_t len, size_t max)
{
    if (len <= max)
        return 0;
    // len > max here, so i is at least 1 and text[i - 1] is readable. For "one two three" with max
    // 7, i is 6, inside "two", and the scan moves on to 8, the start of "three".
    size_t i = len - max;
    if (text[i - 1] == ' ')
        return i;
    while (i < len && text[i] != ' ')
        i++;
    while (i < len && text[i] == ' ')
        i++;
    return i;
}

size_t utf8_quote_len(const char *text, size_t max)
{
    size_t n = strnlen(text, max);
    /* text[max] starts the character after the cut unless it continues
     * the one before it */
    if (n == max)
        while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80)
            n--;
    return n;
}

/* The next ASCII letter or digit at or after *i, in lower case, or 0 at
 * the end. */
static int next_alnum(const char *t, size_t len, size_t *i)
{
    for (; *i < len; ++*i) {
        unsigned char c = (unsigned char)t[*i];
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))
            return c;
        if (c >= 'A' && c <= 'Z')
            return c - 'A' + 'a';
    }
    return 0;
}

int same_words(const char *a, size_t a_len, const char *b, size_t b_len)
{
    size_t i = 0, j = 0;
    int any = 0;
    for (;;) {
        int x = next_alnum(a, a_len, &i), y = next_alnum(b, b_len, &j);
        if (x != y)
            return 0;
        if (!x)
            return any;
        any = 1;
        i++;
        j++;
    }
}

