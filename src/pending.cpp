/* The pending list: results wait here between the decoder and the host's
 * next read. Append-only; emptied whole by a read. Its capacity stays
 * with the stream until the stream is freed. */
#include "pending.h"

#include "stream.h"
#include "text.h"
#include "words.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void *(*tarnovox_alloc_hook)(void *ptr, size_t size);

void *lib_realloc(void *ptr, size_t size)
{
    return tarnovox_alloc_hook ? tarnovox_alloc_hook(ptr, size) : realloc(ptr, size);
}

/* The text of an entry whose own copy could not be made. */
static char no_text[1];

/* The detail's words as one allocation: the array, then each word's
 * repaired text. Null when out of memory or there are none. */
static struct pend_word *copy_words(const char *text, const struct result_detail *d,
                                    int64_t t0_ms, int64_t t1_ms)
{
    if (d->n_words <= 0)
        return NULL;
    size_t room = (size_t)d->n_words * sizeof(struct pend_word);
    for (int32_t i = 0; i < d->n_words; i++)
        room += 3 * (size_t)d->words[i].len + 1;
    struct pend_word *w = (struct pend_word *)lib_realloc(NULL, room);
    if (!w)
        return NULL;
    struct word_span spans[WORDS_CAP];
    int32_t n = d->n_words < WORDS_CAP ? d->n_words : WORDS_CAP;
    memcpy(spans, d->words, (size_t)n * sizeof *spans);
    clamp_word_times(spans, n, t0_ms, t1_ms);
    char *at = (char *)(w + n);
    char word[RECOGNIZED_TEXT_CAP + 1];
    for (int32_t i = 0; i < n; i++) {
        memcpy(word, text + spans[i].at, spans[i].len);
        word[spans[i].len] = '\0';
        size_t m = utf8_repair(word, at);
        w[i].text = at;
        w[i].t0_ms = spans[i].t0_ms;
        w[i].t1_ms = spans[i].t1_ms;
        w[i].p = word_p(&spans[i]);
        at += m + 1;
    }
    return w;
}

void pend_push(struct tarnovox_stream *st, int32_t id, int64_t t0_ms, int64_t t1_ms, const char *text,
               int32_t latency_ms, int32_t final)
{
    pend_push_detail(st, id, t0_ms, t1_ms, text, latency_ms, final, NULL);
}

void pend_push_detail(struct tarnovox_stream *st, int32_t id, int64_t t0_ms, int64_t t1_ms,
                      const char *text, int32_t latency_ms, int32_t final,
                      const struct result_detail *detail)
{
    if (st->n_pend == st->pend_cap) {
        int32_t cap = st->pend_cap ? st->pend_cap * 2 : 32;
        void *grown = lib_realloc(st->pend, (size_t)cap * sizeof *st->pend);
        if (!grown) {
            st->lost_results++;
            return;
        }
        st->pend = (struct pend_item *)grown;
        st->pend_cap = cap;
    }
    /* The recogniser can cut a multi-byte character; the JSON writer
     * refuses ill-formed UTF-8, which would cost the whole read. */
    if (!text)
        text = "";
    char *copy = (char *)lib_realloc(NULL, 3 * strlen(text) + 1);
    if (copy) {
        size_t len = utf8_repair(text, copy);
        char *fit = (char *)realloc(copy, len + 1);
        if (fit)
            copy = fit;
    } else {
        copy = no_text;
        st->lost_results++;
    }
    struct pend_item *e = &st->pend[st->n_pend++];
    e->id = id;
    e->t0_ms = t0_ms;
    e->t1_ms = t1_ms;
    e->latency_ms = latency_ms;
    e->final = final;
    e->text = copy;
    e->detail = detail != NULL;
    e->n_words = 0;
    e->words = NULL;
    if (detail) {
        snprintf(e->language, sizeof e->language, "%s", detail->language ? detail->language : "");
        e->p = detail->p;
        e->words = copy_words(text, detail, t0_ms, t1_ms);
        if (e->words)
            e->n_words = detail->n_words < WORDS_CAP ? detail->n_words : WORDS_CAP;
        else if (detail->n_words > 0)
            st->lost_results++;
    }
    if (latency_ms >= 0) {
        st->lat_sum_ms += latency_ms;
        st->lat_samples++;
        if (latency_ms > st->lat_max_ms)
            st->lat_max_ms = latency_ms;
    }
    if (final)
        st->final_segments++;
}

void pend_clear(struct tarnovox_stream *st)
{
    for (int32_t i = 0; i < st->n_pend; i++) {
        if (st->pend[i].text != no_text)
            free(st->pend[i].text);
        st->pend[i].text = NULL;
        free(st->pend[i].words);
        st->pend[i].words = NULL;
    }
    st->n_pend = 0;
}

void pend_free(struct tarnovox_stream *st)
{
    pend_clear(st);
    free(st->pend);
    st->pend = NULL;
    st->pend_cap = 0;
}
