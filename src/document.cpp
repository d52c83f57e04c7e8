/* The result document: every pending result and the stream's statistics as
 * one compact JSON text, built, written and drained under one hold of mu. */
#include "stream.h"
#include "tarnovox.h"

#include <stdlib.h>
#include <yyjson.h>

/* yyjson's allocations through the library's hook; the written text is
 * freed by tarnovox_free_string with free(). */
static void *doc_malloc(void *ctx, size_t size)
{
    (void)ctx;
    return lib_realloc(NULL, size);
}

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

static const yyjson_alc DOC_ALC = {doc_malloc, doc_realloc, doc_free, NULL};

static const char *gate_name(int32_t gate)
{
    if (gate == GATE_SILERO)
        return "silero";
    if (gate == GATE_ENERGY)
        return "energy";
    return "off";
}

static char *error_document(void)
{
    char msg[sizeof S.last_error];
    copy_error(msg, sizeof msg);
    yyjson_mut_doc *doc = yyjson_mut_doc_new(&DOC_ALC);
    if (!doc)
        return NULL;
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    char *out = NULL;
    if (root) {
        yyjson_mut_doc_set_root(doc, root);
        yyjson_mut_obj_add_strcpy(doc, root, "error", msg);
        out = yyjson_mut_write_opts(doc, 0, &DOC_ALC, NULL, NULL);
    }
    yyjson_mut_doc_free(doc);
    return out;
}

static yyjson_mut_val *segments_array(yyjson_mut_doc *doc)
{
    yyjson_mut_val *arr = yyjson_mut_arr(doc);
    if (!arr)
        return NULL;
    for (int32_t i = 0; i < S.n_pend; i++) {
        const struct pend_item *e = &S.pend[i];
        yyjson_mut_val *o = yyjson_mut_obj(doc);
        if (!o)
            continue;
        yyjson_mut_obj_add_int(doc, o, "id", e->id);
        yyjson_mut_obj_add_int(doc, o, "t0_ms", e->t0_ms);
        yyjson_mut_obj_add_int(doc, o, "t1_ms", e->t1_ms);
        yyjson_mut_obj_add_strcpy(doc, o, "text", e->text);
        yyjson_mut_obj_add_int(doc, o, "latency_ms", e->latency_ms);
        yyjson_mut_obj_add_bool(doc, o, "final", e->final != 0);
        yyjson_mut_arr_append(arr, o);
    }
    return arr;
}

static yyjson_mut_val *stats_object(yyjson_mut_doc *doc)
{
    yyjson_mut_val *st = yyjson_mut_obj(doc);
    if (!st)
        return NULL;
    yyjson_mut_obj_add_int(doc, st, "steps", S.steps);
    yyjson_mut_obj_add_int(doc, st, "decodes", S.decodes);
    yyjson_mut_obj_add_int(doc, st, "vad_skips", S.vad_skips);
    yyjson_mut_obj_add_int(doc, st, "final_segments", S.final_segments);
    yyjson_mut_obj_add_int(doc, st, "dropped_samples", S.dropped_samples);
    yyjson_mut_obj_add_int(doc, st, "lost_samples", S.lost_samples);
    yyjson_mut_obj_add_int(doc, st, "step_ms", S.step_ms);
    yyjson_mut_obj_add_int(doc, st, "max_utterance_ms", S.max_utterance_ms);
    yyjson_mut_obj_add_int(doc, st, "audio_ms", S.total_samples / 16);
    yyjson_mut_obj_add_int(doc, st, "processed_ms", S.processed_samples / 16);
    yyjson_mut_obj_add_int(doc, st, "elapsed_ms", (now_us() - S.t_start_us) / 1000);
    yyjson_mut_obj_add_int(doc, st, "next_id", S.next_id);
    yyjson_mut_obj_add_int(doc, st, "committed_t1_ms", S.committed_t1_ms);
    yyjson_mut_obj_add_bool(doc, st, "live", U.active != 0);
    yyjson_mut_obj_add_int(doc, st, "live_id", U.active ? U.id : 0);
    yyjson_mut_obj_add_str(doc, st, "gate", gate_name(S.gate));
    yyjson_mut_obj_add_int(doc, st, "lat_avg_ms",
                           S.lat_samples > 0 ? S.lat_sum_ms / (int64_t)S.lat_samples : 0);
    yyjson_mut_obj_add_int(doc, st, "lat_max_ms", S.lat_max_ms);
    yyjson_mut_obj_add_int(doc, st, "lat_samples", S.lat_samples);
    yyjson_mut_obj_add_int(doc, st, "endpoint_ms", S.endpoint_ms);
    yyjson_mut_obj_add_int(doc, st, "final_reuses", S.final_reuses);
    yyjson_mut_obj_add_int(doc, st, "pause_splits", S.pause_splits);
    yyjson_mut_obj_add_int(doc, st, "forced_splits", S.forced_splits);
    yyjson_mut_obj_add_int(doc, st, "live_skips", S.live_skips);
    yyjson_mut_obj_add_int(doc, st, "lost_results", S.lost_results);
    if (S.decode_count > 0)
        yyjson_mut_obj_add_int(doc, st, "decode_avg_ms",
                               S.decode_ms_sum / (int64_t)S.decode_count);
    return st;
}

extern "C" TARNOVOX_API char *tarnovox_read(void)
{
    pthread_mutex_lock(&S.mu);
    if (!S.running) {
        pthread_mutex_unlock(&S.mu);
        set_error(MSG_NO_STREAM);
        return error_document();
    }
    char *out = NULL;
    yyjson_mut_doc *doc = yyjson_mut_doc_new(&DOC_ALC);
    if (doc) {
        yyjson_mut_val *root = yyjson_mut_obj(doc);
        if (root) {
            yyjson_mut_doc_set_root(doc, root);
            yyjson_mut_obj_add_int(doc, root, "count", S.n_pend);
            yyjson_mut_val *arr = segments_array(doc);
            if (arr)
                yyjson_mut_obj_add_val(doc, root, "segments", arr);
            yyjson_mut_val *st = stats_object(doc);
            if (st)
                yyjson_mut_obj_add_val(doc, root, "stats", st);
            out = yyjson_mut_write_opts(doc, 0, &DOC_ALC, NULL, NULL);
        }
        yyjson_mut_doc_free(doc);
    }
    /* A document that could not be written leaves the results for the
     * next read. */
    if (out)
        pend_clear();
    pthread_mutex_unlock(&S.mu);
    return out;
}
