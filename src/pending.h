/* A stream's pending results: what the next read of its document gives. */
#ifndef TARNOVOX_PENDING_H
#define TARNOVOX_PENDING_H

#include "words.h"

#include <stddef.h>
#include <stdint.h>

struct tarnovox_stream;

/* A result's word as the document gives it. */
struct pend_word {
    int64_t t0_ms, t1_ms;
    float p;
    char *text;          /* in the item's words_text */
};

struct pend_item {
    int32_t id;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t latency_ms;  /* negative: no latency figure */
    int32_t final;
    char *text;          /* owned, valid UTF-8 */
    /* With result_detail: the language decoded, the confidence (negative:
     * none) and the words (owned, one allocation with their texts). */
    int32_t detail;
    char language[8];
    float p;
    int32_t n_words;
    struct pend_word *words;
};

/* What a result says beyond its text, for result_detail. words spans the
 * text, in order; null with n_words 0 for none. */
struct result_detail {
    const char *language;
    float p;
    const struct word_span *words;
    int32_t n_words;
};

/* Allocation of the pending list and the result document goes through
 * this hook when it is set: tests make allocations fail with it. */
extern void *(*tarnovox_alloc_hook)(void *ptr, size_t size);
void *lib_realloc(void *ptr, size_t size);

/* Pending list (pending.cpp); the caller holds mu. */
void pend_push(struct tarnovox_stream *st, int32_t id, int64_t t0_ms, int64_t t1_ms,
               const char *text, int32_t latency_ms, int32_t final);
/* The same with the detail of result_detail (detail may be null: none);
 * the words' times are kept inside t0_ms..t1_ms and rising. */
void pend_push_detail(struct tarnovox_stream *st, int32_t id, int64_t t0_ms, int64_t t1_ms,
                      const char *text, int32_t latency_ms, int32_t final,
                      const struct result_detail *detail);
void pend_clear(struct tarnovox_stream *st);
void pend_free(struct tarnovox_stream *st);

#endif
