/*
 * Turns a JSON document into plain records that outlive the parser's memory. parse_document reads
 * the error text first, then hands each segment to item_of and the statistics to stats_of, and
 * both fetch numbers through int_of. Missing or mistyped members get fallbacks, so one odd field
 * does not reject a whole document.
 */
#include "documents.h"

#include <string.h>
#include <yyjson.h>

// yyjson_obj_get gives null for an absent key and yyjson_is_int is false for null, so a missing
// member and a non-integer such as 1.5 both end in the fallback.
static int64_t int_of(yyjson_val *obj, const char *key, int64_t fallback)
{
    yyjson_val *v = yyjson_obj_get(obj, key);
    return yyjson_is_int(v) ? yyjson_get_sint(v) : fallback;
}

static result_item item_of(yyjson_val *o)
{
    result_item r;
    r.id = (int)int_of(o, "id", 0);
    r.t0_ms = int_of(o, "t0_ms", 0);
    r.t1_ms = int_of(o, "t1_ms", 0);
    // -1 marks a latency that was not given, since 0 would read as a measured one.
    r.latency_ms = int_of(o, "latency_ms", -1);
    const char *text = yyjson_get_str(yyjson_obj_get(o, "text"));
    r.text = text ? text : "";
    r.final = yyjson_get_bool(yyjson_obj_get(o, "final"));
    return r;
}

static stream_stats stats_of(yyjson_val *st)
{
    stream_stats s;
    s.steps = int_of(st, "steps", 0);
    s.decodes = int_of(st, "decodes", 0);
    s.vad_skips = int_of(st, "vad_skips", 0);
    s.final_segments = int_of(st, "final_segments", 0);
    s.dropped_samples = int_of(st, "dropped_samples", 0);
    s.step_ms = int_of(st, "step_ms", 0);
    s.max_utterance_ms = int_of(st, "max_utterance_ms", 0);
    s.audio_ms = int_of(st, "audio_ms", 0);
    s.processed_ms = int_of(st, "processed_ms", 0);
    s.elapsed_ms = int_of(st, "elapsed_ms", 0);
    s.next_id = int_of(st, "next_id", 0);
    s.committed_t1_ms = int_of(st, "committed_t1_ms", 0);
    s.live_id = int_of(st, "live_id", 0);
    s.lat_avg_ms = int_of(st, "lat_avg_ms", 0);
    s.lat_max_ms = int_of(st, "lat_max_ms", 0);
    s.lat_samples = int_of(st, "lat_samples", 0);
    s.decode_avg_ms = int_of(st, "decode_avg_ms", -1);
    s.live = yyjson_get_bool(yyjson_obj_get(st, "live"));
    const char *gate = yyjson_get_str(yyjson_obj_get(st, "gate"));
    s.gate = gate ? gate : "";
    return s;
}

stream_document parse_document(const char *json)
{
    stream_document d;
    if (!json)
        return d;
    yyjson_doc *doc = yyjson_read(json, strlen(json), 0);
    if (!doc)
        return d;
    yyjson_val *root = yyjson_doc_get_root(doc);
    const char *err = yyjson_get_str(yyjson_obj_get(root, "error"));
    if (err)
        d.error = err;
    yyjson_val *segs = yyjson_obj_get(root, "segments");
    yyjson_val *st = yyjson_obj_get(root, "stats");
    if (yyjson_is_int(yyjson_obj_get(root, "count")) && yyjson_is_arr(segs) && yyjson_is_obj(st)) {
        size_t i, n;
        yyjson_val *o;
        yyjson_arr_foreach(segs, i, n, o)
            d.items.push_back(item_of(o));
        d.stats = stats_of(st);
        d.ok = true;
    }
    // By now the texts are copied into std::string; yyjson's own strings belong to doc and die
    // with it.
    yyjson_doc_free(doc);
    return d;
}
