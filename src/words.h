/* A result's words: the decoder's tokens joined into words with their
 * times and probabilities, and the words of a result's text (after the
 * cleaning, the repeat guard and the echo cut have changed it) matched to
 * those. Pure functions. */
#ifndef TARNOVOX_WORDS_H
#define TARNOVOX_WORDS_H

#include <stddef.h>
#include <stdint.h>

/* Words one decode's result may carry; the last one takes the rest of a
 * longer text. */
enum { WORDS_CAP = 1024 };

/* A word: len bytes at offset at of some text, its times in stream ms, and
 * the sum and count of its tokens' probabilities (n_tokens 0: not heard as
 * such, p_sum then holds the probability given to it). */
struct word_span {
    uint16_t at, len;
    int32_t n_tokens;
    int64_t t0_ms, t1_ms;
    float p_sum;
};

/* The decoder's words, built token by token. */
struct heard_words {
    char text[8192];
    size_t len;
    struct word_span w[WORDS_CAP];
    int n;
    int brk;  /* the next token starts a word whatever its text */
};

void heard_clear(struct heard_words *h);

/* The next word starts afresh (a new segment). */
void heard_break(struct heard_words *h);

/* Adds one text token: a piece that begins with a space, or follows a
 * break, starts a word; any other piece continues the word before it
 * ("," after " not", "ing" after " think"). Its times widen the word's.
 * Pieces past the text's room are dropped. */
void heard_add(struct heard_words *h, const char *piece, int64_t t0_ms, int64_t t1_ms, float p);

/* The words of text (len bytes, words joined by single spaces) into out
 * (cap >= 1): each word takes the times and probability of the heard word
 * of the same text (first as it stands, then without case and
 * punctuation) found in order within a few words of the previous match;
 * words with no such match share the time between their matched
 * neighbours (or t0_ms and t1_ms, the text's times) by their lengths and
 * get p_default. Times rise and stay within t0_ms..t1_ms. Returns the
 * number of words; *p_text (may be null) gets the mean of the matched
 * tokens' probabilities, p_default when none matched. */
int match_words(const char *text, size_t len, const struct heard_words *h, int64_t t0_ms,
                int64_t t1_ms, float p_default, struct word_span *out, int cap, float *p_text);

/* A word's probability: the mean of its tokens', or the one given to it. */
float word_p(const struct word_span *w);

/* Keeps the words' times rising, each word within t0_ms..t1_ms and never
 * starting before the one before it ends. */
void clamp_word_times(struct word_span *w, int n, int64_t t0_ms, int64_t t1_ms);

/* Whether the second copy of a text that says a run of words again at
 * its end (first and copy: the copies' first words among the text's n
 * words w) is the decoder's invention past the speech: the text holds
 * more than six words a second of its audio_ms of speech, or the second
 * copy's words were given less than a quarter of the time the first
 * copy's took (the decoder ran on after the speech and put them all at
 * its end). A speaker who says a sentence again takes about as long. */
int copy_is_invented(const struct word_span *w, int n, int first, int copy, int64_t audio_ms);

/* A run of two or more words at the end of w whose times collapsed to one
 * instant (no word longer than one 10 ms step, all starting within one
 * step of the last: "do for your country" at 10712-10712 ms, where the
 * speech ended at about 10200) is the end of a stretch whose times the
 * decoder lost: the run and as many words before it share the time from
 * the first of them to end_ms (or the run's end, if later) by their
 * lengths. Left as it is when that time has less than a step a word. */
void spread_collapsed_end(struct word_span *w, int n, int64_t end_ms);

#endif
