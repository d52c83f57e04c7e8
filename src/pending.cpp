/* The pending list: results wait here between the decoder and the host's
 * next read. Append-only; emptied whole by a read or a start. The array is
 * never freed, so its capacity carries over to later streams. */
#include "stream.h"
#include "text.h"

#include <stdlib.h>
#include <string.h>

void *(*tarnovox_alloc_hook)(void *ptr, size_t size);

void *lib_realloc(void *ptr, size_t size)
{
    return tarnovox_alloc_hook ? tarnovox_alloc_hook(ptr, size) : realloc(ptr, size);
}

/* The text of an entry whose own copy could not be made. */
static char no_text[1];

void pend_push(int32_t id, int64_t t0_ms, int64_t t1_ms, const char *text,
               int32_t latency_ms, int32_t final)
{
    if (S.n_pend == S.pend_cap) {
        int32_t cap = S.pend_cap ? S.pend_cap * 2 : 32;
        void *grown = lib_realloc(S.pend, (size_t)cap * sizeof *S.pend);
        if (!grown) {
            S.lost_results++;
            return;
        }
        S.pend = (struct pend_item *)grown;
        S.pend_cap = cap;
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
        S.lost_results++;
    }
    struct pend_item *e = &S.pend[S.n_pend++];
    e->id = id;
    e->t0_ms = t0_ms;
    e->t1_ms = t1_ms;
    e->latency_ms = latency_ms;
    e->final = final;
    e->text = copy;
    if (latency_ms >= 0) {
        S.lat_sum_ms += latency_ms;
        S.lat_samples++;
        if (latency_ms > S.lat_max_ms)
            S.lat_max_ms = latency_ms;
    }
    if (final)
        S.final_segments++;
}

void pend_clear(void)
{
    for (int32_t i = 0; i < S.n_pend; i++) {
        if (S.pend[i].text != no_text)
            free(S.pend[i].text);
        S.pend[i].text = NULL;
    }
    S.n_pend = 0;
}
