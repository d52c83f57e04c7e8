/* The result document: every pending result and the stream's statistics as
 * one compact JSON text, built, written and drained under one hold of mu. */
#include "document.h"

#include "params.h"
#include "stream.h"

#include <stdlib.h>
#include <yyjson.h>

/* yyjson's allocations through the library's hook; the written text is
 * freed by tarnovox_free_string with free(). */
static void *doc_malloc(void *ctx, size_t size)
{
    (void)ctx;
    // A NULL pointer asks the hook for a fresh block, so both allocating callbacks share
    // lib_realloc.
    return lib_realloc(NULL, size);
}

// yyjson also reports the old size; the hook takes only the pointer and the new size.
static void *doc_realloc(void *ctx, void *ptr, size_t old_size, size_t size)
{
    (void)ctx;
    (void)old_size;
    return lib_realloc(ptr, size);
}

static void doc_free(void *ctx, void *ptr)
{
    (void)ctx;
    free(ptr);
}

// Handed over both when a document is created and when it is written, so the tree and the returned
// text come from the same hook. Whatever lib_realloc returns must stay releasable with free().
static const yyjson_alc DOC_ALC = {doc_malloc, doc_realloc, doc_free, NULL};

/* Probabilities to three decimals: more tells nothing and costs bytes. */
static double rounded_p(float p)
{
    // Adding 0.5 before the cast truncates rounds to the nearest thousandth: 0.98765 becomes
    // 988.15, then 988, then 0.988. Negative input gives 0.0.
    return p < 0.0f ? 0.0 : (double)(int)(p * 1000.0f + 0.5f) / 1000.0;
}

/* result_detail's keys after the segment's own: "language", "p", "words". */
static void add_detail(yyjson_mut_doc *doc, yyjson_mut_val *o, const struct pend_item *e)
{
    yyjson_mut_obj_add_strcpy(doc, o, "language", e->language);
    yyjson_mut_obj_add_real(doc, o, "p", rounded_p(e->p));
    yyjson_mut_val *words = yyjson_mut_arr(doc);
    if (!words)
        return;
    for (int32_t k = 0; k < e->n_words; k++) {
        const struct pend_word *w = &e->words[k];
        yyjson_mut_val *wo = yyjson_mut_obj(doc);
        if (!wo)
            continue;
        yyjson_mut_obj_add_strcpy(doc, wo, "text", w->text);
        yyjson_mut_obj_add_int(doc, wo, "t0_ms", w->t0_ms);
        yyjson_mut_obj_add_int(doc, wo, "t1_ms", w->t1_ms);
        yyjson_mut_obj_add_real(doc, wo, "p", rounded_p(w->p));
        yyjson_mut_arr_append(words, wo);
    }
    // Attached even when n_words is 0, so an item with detail and no words carries an empty array.
    yyjson_mut_obj_add_val(doc, o, "words", words);
}

// Lists the pending items in their stored order and leaves them in place; stream_document clears
// them later. The caller must hold mu, since the loop reads st->pend directly.
static yyjson_mut_val *segments_array(struct tarnovox_stream *st, yyjson_mut_doc *doc)
{
    yyjson_mut_val *arr = yyjson_mut_arr(doc);
    if (!arr)
        return NULL;
    for (int32_t i = 0; i < st->n_pend; i++) {
        const struct pend_item *e = &st->pend[i];
        yyjson_mut_val *o = yyjson_mut_obj(doc);
        if (!o)
            continue;
        yyjson_mut_obj_add_int(doc, o, "id", e->id);
        yyjson_mut_obj_add_int(doc, o, "t0_ms", e->t0_ms);
        yyjson_mut_obj_add_int(doc, o, "t1_ms", e->t1_ms);
        yyjson_mut_obj_add_strcpy(doc, o, "text", e->text);
        yyjson_mut_obj_add_int(doc, o, "latency_ms", e->latency_ms);
        // The comparison turns an integer flag into a JSON true or false.
        yyjson_mut_obj_add_bool(doc, o, "final", e->final != 0);
        // The detail keys are optional: an item without the flag ends at "final".
        if (e->detail)
            add_detail(doc, o, e);
        yyjson_mut_arr_append(arr, o);
    }
    return arr;
}

static yyjson_mut_val *stats_object(struct tarnovox_stream *st, yyjson_mut_doc *doc)
{
    yyjson_mut_val *o = yyjson_mut_obj(doc);
    if (!o)
        return NULL;
    yyjson_mut_obj_add_int(doc, o, "steps", st->steps);
    yyjson_mut_obj_add_int(doc, o, "decodes", st->decodes);
    yyjson_mut_obj_add_int(doc, o, "vad_skips", st->vad_skips);
    yyjson_mut_obj_add_int(doc, o, "final_segments", st->final_segments);
    yyjson_mut_obj_add_int(doc, o, "dropped_samples", st->dropped_samples);
    yyjson_mut_obj_add_int(doc, o, "step_ms", st->cfg.step_ms);
    yyjson_mut_obj_add_int(doc, o, "max_utterance_ms", st->cfg.max_utterance_ms);
    yyjson_mut_obj_add_int(doc, o, "audio_ms", samples_to_ms(st->total_samples));
    yyjson_mut_obj_add_int(doc, o, "processed_ms", samples_to_ms(st->processed_samples));
    yyjson_mut_obj_add_int(doc, o, "elapsed_ms", (now_us() - st->t_start_us) / 1000);
    yyjson_mut_obj_add_int(doc, o, "next_id", st->next_id);
    yyjson_mut_obj_add_int(doc, o, "committed_t1_ms", st->committed_t1_ms);
    yyjson_mut_obj_add_bool(doc, o, "live", st->u.active != 0);
    yyjson_mut_obj_add_int(doc, o, "live_id", st->u.active ? st->u.id : 0);
    yyjson_mut_obj_add_str(doc, o, "gate", gate_in_use_name(st->cfg.gate));
    yyjson_mut_obj_add_int(doc, o, "lat_avg_ms",
                           st->lat_samples > 0 ? st->lat_sum_ms / (int64_t)st->lat_samples : 0);
    yyjson_mut_obj_add_int(doc, o, "lat_max_ms", st->lat_max_ms);
    yyjson_mut_obj_add_int(doc, o, "lat_samples", st->lat_samples);
    if (st->decode_count > 0)
        yyjson_mut_obj_add_int(doc, o, "decode_avg_ms",
                               st->decode_ms_sum / (int64_t)st->decode_count);
    /* The library's own figures come after the ones every host knows. */
    yyjson_mut_obj_add_int(doc, o, "lost_samples", st->lost_samples);
    yyjson_mut_obj_add_int(doc, o, "endpoint_ms", st->cfg.endpoint_ms);
    yyjson_mut_obj_add_int(doc, o, "final_reuses", st->final_reuses);
    yyjson_mut_obj_add_int(doc, o, "pause_splits", st->pause_splits);
    yyjson_mut_obj_add_int(doc, o, "forced_splits", st->forced_splits);
    yyjson_mut_obj_add_int(doc, o, "live_skips", st->live_skips);
    yyjson_mut_obj_add_int(doc, o, "lost_results", st->lost_results);
    yyjson_mut_obj_add_strcpy(doc, o, "gate_note", st->gate_note);
    yyjson_mut_obj_add_int(doc, o, "careful_decodes", st->careful_decodes);
    /* the sum decode_avg_ms is the mean of, for a host that adds up
     * decode time across streams */
    yyjson_mut_obj_add_int(doc, o, "decode_ms", st->decode_ms_sum);
    yyjson_mut_obj_add_int(doc, o, "short_redecodes", st->short_redecodes);
    yyjson_mut_obj_add_int(doc, o, "clipped_samples", st->clipped_samples);
    yyjson_mut_obj_add_int(doc, o, "agreed_commits", st->agreed_commits);
    /* where the decode time went: live text against finals */
    yyjson_mut_obj_add_int(doc, o, "live_decodes", st->live_decodes);
    yyjson_mut_obj_add_int(doc, o, "live_decode_ms", st->live_decode_ms);
    yyjson_mut_obj_add_int(doc, o, "live_window_ms", st->live_window_ms);
    yyjson_mut_obj_add_int(doc, o, "final_decodes", st->final_decodes);
    yyjson_mut_obj_add_int(doc, o, "final_decode_ms", st->final_decode_ms);
    yyjson_mut_obj_add_int(doc, o, "final_window_ms", st->final_window_ms);
    return o;
}

// Takes mu itself, so the caller must not already hold it. Keeping it from the first read to
// pend_clear means no result can arrive in between and be cleared without having been written. The
// caller owns the returned text.
char *stream_document(struct tarnovox_stream *st)
{
    pthread_mutex_lock(&st->mu);
    char *out = NULL;
    yyjson_mut_doc *doc = yyjson_mut_doc_new(&DOC_ALC);
    if (doc) {
        yyjson_mut_val *root = yyjson_mut_obj(doc);
        if (root) {
            // The writer starts from the document's root; values created in the document but not
            // reachable from it would not appear in the text.
            yyjson_mut_doc_set_root(doc, root);
            yyjson_mut_obj_add_int(doc, root, "count", st->n_pend);
            yyjson_mut_val *arr = segments_array(st, doc);
            if (arr)
                yyjson_mut_obj_add_val(doc, root, "segments", arr);
            yyjson_mut_val *stats = stats_object(st, doc);
            if (stats)
                yyjson_mut_obj_add_val(doc, root, "stats", stats);
            // The text does not point into the tree, so the document can be freed before the text
            // is returned.
            out = yyjson_mut_write_opts(doc, 0, &DOC_ALC, NULL, NULL);
        }
        yyjson_mut_doc_free(doc);
    }
    /* A document that could not be written leaves the results for the
     * next read. */
    if (out)
        pend_clear(st);
    // Released only after the clearing, so two concurrent readers do not both receive the same
    // results.
    pthread_mutex_unlock(&st->mu);
    return out;
}

extern "C" TARNOVOX_API void tarnovox_free_string(char *text)
{
    free(text);
}
