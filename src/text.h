/* Text helpers for recogniser output: UTF-8 repair, segment filtering and
 * cleaning, joining, and the arithmetic of result times. Pure functions. */
#ifndef TARNOVOX_TEXT_H
#define TARNOVOX_TEXT_H

#include <stddef.h>
#include <stdint.h>

enum { SEGMENT_TEXT_CAP = 2048 };

/* Writes src as valid UTF-8 into out, which must have room for
 * 3 * strlen(src) + 1 bytes: an incomplete sequence at the very end is
 * dropped, every other ill-formed sequence becomes U+FFFD. Returns the
 * length written. */
size_t utf8_repair(const char *src, char *out);

/* True when the first n bytes of s (terminated at or after them) are
 * well-formed UTF-8 with no character cut at n. */
int utf8_valid(const char *s, size_t n);

/* The longest prefix of s, at most max bytes, that does not end inside a
 * character: max, or less before continuation bytes. s is terminated at
 * or after max. */
size_t utf8_cut(const char *s, size_t max);

/* Newly allocated repaired copy of text (null counts as empty); null when
 * out of memory. */
char *utf8_repaired_copy(const char *text);

/* True when a segment text is worth keeping: not null or empty, holding at
 * least one ASCII letter or digit or a byte >= 0x80, and not opening with
 * "(", "*" or "[" after leading blanks. */
int segment_kept(const char *text);

/* Copies text into out (cap bytes, always terminated when cap > 0)
 * without whisper's non-speech marks: musical symbols and bracketed sound
 * labels ("[BLANK_AUDIO]", "[Music]"). What is left may have doubled
 * blanks for clean_segment to collapse. Returns the length written. */
size_t strip_nonspeech(const char *text, char *out, size_t cap);

/* Collapses runs of blanks (tab, LF, CR, space) to one space, drops leading
 * and trailing blanks, and cuts at SEGMENT_TEXT_CAP - 1 bytes, or before
 * a character that the cut would split. out holds SEGMENT_TEXT_CAP bytes.
 * Returns the cleaned length. */
size_t clean_segment(const char *text, char *out);

/* Appends seg (length m) to joined (length *len, buffer of cap bytes) with
 * one space between. Returns 0, appending nothing, when *len + m + 2 would
 * exceed cap - 1: the walk over segments ends there. */
int join_segment(char *joined, size_t *len, size_t cap, const char *seg, size_t m);

/* The times of a result decoded up to sample position end whose text spans
 * text_t0_ms..text_t1_ms: it never ends after end, and never starts before
 * committed_ms unless it also ends before it. */
void result_times(int64_t end, int64_t text_t0_ms, int64_t text_t1_ms,
                  int64_t committed_ms, int64_t *t0_ms, int64_t *t1_ms);

/* Latency of a result ending at t1_ms of stream time, reported at now_us
 * for a stream started at t_start_us; never negative. */
int32_t result_latency(int64_t now_us, int64_t t_start_us, int64_t t1_ms);

/* True when a live text repeats, byte for byte, the previous live text
 * (prev, prev_len bytes) of the same open utterance, whose end is
 * utterance_t1; such a result tells the host nothing new. */
int live_is_repeat(const char *text, size_t len, const char *prev, int32_t prev_len,
                   int64_t utterance_t1);

/* Cuts every run of three or more consecutive copies of the same phrase
 * (1 to 10 words, compared without ASCII case and punctuation) in text,
 * len bytes of words joined by single spaces, back to its first copy, in
 * place. Returns the new length. Out of memory leaves the text as it was. */
size_t collapse_repeats(char *text, size_t len);

/* True when the token ids end with three or more consecutive copies of
 * the same run of 1 to max_phrase ids: the decoder is looping. */
int ends_in_loop(const int32_t *ids, int n, int max_phrase);

/* Where the last at most max bytes of text (len bytes) begin when they
 * must begin at a word: the offset of the first word that starts inside
 * them, or len when none does. */
size_t prompt_start(const char *text, size_t len, size_t max);

/* Drops from the front of text (len bytes of words joined by single
 * spaces) the longest run of two or more words that ends prev, compared
 * without ASCII case and punctuation: what a decoder repeats of its
 * prompt. In place; returns the new length. */
size_t drop_echo(char *text, size_t len, const char *prev);

/* True when a and b (a_len and b_len bytes of words) are near copies of
 * each other: 4 to 64 words each, differing in at most a quarter of the
 * longer one's words (one at least) by the edit distance over words
 * compared without ASCII case and punctuation ("Unless to be rather
 * cold-hearted" and "I'd like to be rather cold-hearted"). */
int near_copy_words(const char *a, size_t a_len, const char *b, size_t b_len);

/* A run of words that ends a text and is a near copy (as
 * near_copy_words judges) of the run just before it. */
struct end_copy {
    int first_word;  /* the first copy's first word */
    int copy_word;   /* the second copy's first word */
    int n_words;     /* the text's words */
    size_t copy_at;  /* the second copy's byte offset */
};

/* The longest such run of text (len bytes of words joined by single
 * spaces) into out: 1 when there is one, else 0 (also out of memory). */
int find_end_copy(const char *text, size_t len, struct end_copy *out);

/* The encoder context for a window of n samples. */
int audio_ctx_for(int64_t n, int model_audio_ctx);

/* The tokens a decode of audio_ms of real audio may produce: per_second
 * for each second of it and TOKEN_CAP_SLACK more, for the timestamps and
 * a short window's few words, within max_tokens; per_second 0: max_tokens.
 * Speech stays below about six words (eight tokens) a second, so a decode
 * that reaches the cap is looping or inventing past the speech. */
enum { TOKEN_CAP_SLACK = 16 };
int32_t decode_token_cap(int32_t max_tokens, int32_t per_second, int64_t audio_ms);

/* How many bytes of text an error text quotes: at most max, stopping at
 * the end of text, and never inside a character, so that the cut leaves
 * whole UTF-8 characters. text must be terminated at or after max
 * bytes. */
size_t utf8_quote_len(const char *text, size_t max);

/* True when a and b (a_len and b_len bytes) hold the same words: equal
 * after letters are taken in lower case and everything but ASCII letters
 * and digits is left out ("And so, my fellow Americans." and "and so my
 * fellow americans"); false when either holds no letter or digit. */
int same_words(const char *a, size_t a_len, const char *b, size_t b_len);

#endif
