/* Where a final may end while the speech goes on: at a sentence's end
 * that two live decodes of the utterance agree on. Pure functions. */
#ifndef TARNOVOX_AGREEMENT_H
#define TARNOVOX_AGREEMENT_H

#include "words.h"

#include <stddef.h>
#include <stdint.h>

/* A commit holds at least this much of the utterance (ms), so that the
 * speech is not cut into fragments decoded without their phrase. */
enum { AGREED_MIN_MS = 1000 };

/* A word the decoder timed longer than this (ms), or at one instant, has
 * times that tell nothing: the decoder lost the alignment there ("everyone"
 * over 2.9 s, the words after it all at the window's end), and no commit
 * is cut at it, after it, or just before it. */
enum { AGREED_WORD_MAX_MS = 1000 };

/* A clause's end (",", ";", ":") ends a final only this far (ms) into
 * the utterance; a sentence's end anywhere past AGREED_MIN_MS. */
enum { AGREED_CLAUSE_MS = 3000 };

/* The words up to the end of a final that the decode before must also
 * have said, in a row: the last one and the one before it. The words
 * before those may differ: the final takes the newer decode's. Punctuation
 * is not compared: the small models write "rain." in one decode and
 * "rain," in the next. */
enum { AGREED_TAIL_WORDS = 2 };

/* Whether the words of text from first to last (spans w) are said, in a
 * row, somewhere in prev (prev_len bytes of words joined by single
 * spaces), compared without ASCII case and punctuation. */
int said_in(const char *prev, size_t prev_len, const char *text, const struct word_span *w,
            int first, int last);

/* Of the n words w of text (spans of it, stream ms), the last word to
 * commit, or -1: the last that ends a sentence (".", "?", "!"), or a
 * clause past AGREED_CLAUSE_MS, ends lag_ms or more before newest_ms and
 * AGREED_MIN_MS or more after the utterance's start u0_ms, whose tail (AGREED_TAIL_WORDS) the decode
 * before (prev) said too, and that has, as have all the words before it
 * and the word after it, times that can be trusted (see
 * AGREED_WORD_MAX_MS). */
int agreed_commit(const char *text, const struct word_span *w, int n, const char *prev,
                  size_t prev_len, int64_t u0_ms, int64_t newest_ms, int64_t lag_ms);

#endif
