/*
 * Turns one set of computed figures into two outputs: a text table printed straight to a stream,
 * and a JSON string that write_text can put in a file or on stdout. Both read the same
 * eval_figures and report_context and change neither. The table is printed by one function per
 * section, while the JSON is built bottom up, each helper returning an object that figures_json
 * hangs under the root. The table rounds and converts for reading; the JSON keeps the raw units.
 */
#include "report.h"

#include <yyjson.h>

#include <stdlib.h>

static const char *clock_name(const eval_figures &f)
{
    return f.virtual_clock ? "virtual" : "real-time";
}

// An empty spread prints "none", since zeros would read as a perfect result. The label is padded
// to 34 columns, as in the other rows, so the values line up.
static void print_spread(FILE *out, const char *label, const spread &s, const char *unit)
{
    if (s.n == 0) {
        fprintf(out, "  %-34s none\n", label);
        return;
    }
    fprintf(out, "  %-34s p50 %6.0f  p95 %6.0f  max %6.0f %s  (n=%d)\n", label, s.p50, s.p95,
            s.max, unit, s.n);
}

// wer is already a percentage and is printed as passed in, not recomputed from the counts in e.
static void print_errors(FILE *out, const char *label, double wer, const word_errors &e)
{
    fprintf(out, "  %-34s %6.2f %%  (S %d, D %d, I %d of %d words)\n", label, wer,
            e.substitutions, e.deletions, e.insertions, e.ref_words);
}

static void print_text_part(FILE *out, const eval_figures &f)
{
    fprintf(out, "Text (reference: %s)\n", f.reference_is_offline ? "offline transcript" : "file");
    print_errors(out, "streaming WER", f.stream_wer, f.stream_errors);
    // With the offline transcript as reference this row would compare the text with itself, so it
    // is left out.
    if (!f.reference_is_offline)
        print_errors(out, "offline WER", f.offline_wer, f.offline_errors);
    // The ratio uses the file's own length, without the added tail: 1500 ms of decoding for a
    // 60000 ms file prints 0.025. A zero length prints 0 instead of dividing by it.
    fprintf(out, "  %-34s %.0f ms decode, %.0f ms load (%.3f of audio time)\n",
            "offline baseline", f.offline.decode_ms, f.offline.load_ms,
            f.file_ms > 0 ? f.offline.decode_ms / (double)f.file_ms : 0.0);
    fprintf(out, "  stream:   %s\n", f.stream_text.c_str());
    fprintf(out, "  offline:  %s\n", f.offline.text.c_str());
}

static void print_latency_part(FILE *out, const eval_figures &f)
{
    // On the virtual clock the measured figures are stream time, so the unit says so. The
    // library's own latency below keeps plain "ms" on either clock.
    const char *unit = f.virtual_clock ? "ms of stream time" : "ms";
    fprintf(out, "Latency (%s clock%s)\n", clock_name(f),
            f.virtual_clock ? ": backlog in stream time, not a latency" : "");
    print_spread(out, "final result, measured", f.latency, unit);
    print_spread(out, "final result, library latency_ms", f.lib_latency, "ms");
    print_spread(out, "first live result", f.first_live, unit);
    // These finals are only counted here, so a reader can see how many utterances the spreads
    // above do not cover.
    fprintf(out, "  %-34s %d\n", "finals flushed by stop (left out)", f.finals_after_stop);
    fprintf(out, "  %-34s %d of %d live results\n", "churn (contradicted by final)", f.churned,
            f.live_results);
}

static void print_cost_part(FILE *out, const eval_figures &f)
{
    fprintf(out, "Cost\n");
    // The ratio is printed as stored; the brackets show the decode count, average and audio length
    // next to it. This one is over audio_ms, which includes the tail, unlike the offline ratio.
    fprintf(out, "  %-34s %.3f  (%lld decodes x %lld ms avg over %lld ms)\n",
            "decode time / audio time", f.decode_cost, (long long)f.decodes,
            (long long)f.decode_avg_ms, (long long)f.audio_ms);
    fprintf(out, "  %-34s %.3f  (%.2f s CPU; stream alone %.3f)\n", "process CPU / audio time",
            f.cpu_cost, f.cpu_s, f.stream_cpu_cost);
    // Memory is held in KiB and shown in MiB: 524288 KiB prints as 512.0.
    fprintf(out, "  %-34s %.1f MiB\n", "peak resident (ru_maxrss)", f.peak_rss_kib / 1024.0);
    fprintf(out, "  %-34s start %.1f, at 1/4 %.1f, end %.1f, max %.1f MiB (%zu samples)\n",
            "resident over the run", f.rss_start_kib / 1024.0, f.rss_quarter_kib / 1024.0,
            f.rss_end_kib / 1024.0, f.rss_max_kib / 1024.0, f.rss.size());
    if (f.rss_growth_kib_per_min < 0)
        fprintf(out, "  %-34s n/a (run under a minute)\n", "resident growth after 1/4");
    else
        fprintf(out, "  %-34s %.2f MiB a minute (wall time)\n", "resident growth after 1/4",
                f.rss_growth_kib_per_min / 1024.0);
}

static void print_loss_part(FILE *out, const eval_figures &f)
{
    fprintf(out, "Audio\n");
    // Lost and dropped samples are separate figures: dropped_samples counts every overwrite,
    // including audio that had already been used, so it can be large while nothing was lost.
    fprintf(out, "  %-34s %lld samples  (largest backlog %lld ms, ring %lld samples)\n",
            "lost before decoding", (long long)f.lost_samples, (long long)f.max_lag_ms,
            (long long)f.ring_samples);
    fprintf(out, "  %-34s %lld  (every overwrite; not a loss)\n", "dropped_samples",
            (long long)f.dropped_samples);
    // Everything after the utterance count tallies an irregularity, so a regular run shows zeros
    // there.
    fprintf(out, "  %-34s %zu, without final %d, extra finals %d, live after final %d, "
                 "ids with no result %d, unreadable documents %d\n",
            "utterances", f.utterances.size(), f.without_final, f.duplicate_finals,
            f.live_after_final, f.silent_ids, f.bad_documents);
}

// The heading carries the settings that shape the figures, so tables from different runs can be
// told apart. The audio length is shown with its two parts, file and tail.
void print_figures_table(FILE *out, const eval_figures &f, const report_context &ctx)
{
    fprintf(out, "== %s\n", f.setup.wav.c_str());
    fprintf(out, "%s, nproc %ld, %s clock, step %lld ms, utterance %lld ms, gate %s, "
                 "threads %d, language %s, audio %lld ms (file %lld + tail %d)\n",
            ctx.date.c_str(), ctx.nproc, clock_name(f), (long long)f.step_ms,
            (long long)f.max_utterance_ms, f.gate.c_str(), f.setup.decode.threads,
            f.setup.decode.language.c_str(), (long long)f.audio_ms, (long long)f.file_ms,
            ctx.tail_ms);
    print_text_part(out, f);
    print_latency_part(out, f);
    print_cost_part(out, f);
    print_loss_part(out, f);
}

/* JSON building */

typedef yyjson_mut_doc jdoc;
// Values are allocated from their document's pool and go away with it, so the helpers below never
// free anything. A value must be added to the same document d it was created from.
typedef yyjson_mut_val jval;

// Unlike the table, the JSON writes an object even for an empty spread, so a consumer has to check
// n before using the percentiles.
static jval *spread_json(jdoc *d, const spread &s)
{
    jval *o = yyjson_mut_obj(d);
    yyjson_mut_obj_add_int(d, o, "n", s.n);
    yyjson_mut_obj_add_real(d, o, "p50", s.p50);
    yyjson_mut_obj_add_real(d, o, "p95", s.p95);
    yyjson_mut_obj_add_real(d, o, "max", s.max);
    yyjson_mut_obj_add_real(d, o, "mean", s.mean);
    return o;
}

// Keeps the percentage and the counts behind it together; the key names the unit, so 12.5 means
// 12.5 %, not a fraction.
static jval *errors_json(jdoc *d, const word_errors &e, double wer)
{
    jval *o = yyjson_mut_obj(d);
    yyjson_mut_obj_add_real(d, o, "wer_pct", wer);
    yyjson_mut_obj_add_int(d, o, "substitutions", e.substitutions);
    yyjson_mut_obj_add_int(d, o, "deletions", e.deletions);
    yyjson_mut_obj_add_int(d, o, "insertions", e.insertions);
    yyjson_mut_obj_add_int(d, o, "ref_words", e.ref_words);
    return o;
}

static jval *settings_json(jdoc *d, const eval_figures &f, const report_context &ctx)
{
    jval *o = yyjson_mut_obj(d);
    yyjson_mut_obj_add_int(d, o, "step_ms", f.step_ms);
    yyjson_mut_obj_add_int(d, o, "length_ms", f.length_ms);
    yyjson_mut_obj_add_int(d, o, "max_utterance_ms", f.max_utterance_ms);
    // The strcpy variant copies the string into the document, so the document does not depend on
    // the lifetime of f or ctx.
    yyjson_mut_obj_add_strcpy(d, o, "gate", f.gate.c_str());
    yyjson_mut_obj_add_int(d, o, "threads", f.setup.decode.threads);
    yyjson_mut_obj_add_strcpy(d, o, "language", f.setup.decode.language.c_str());
    yyjson_mut_obj_add_int(d, o, "max_tokens", f.setup.decode.max_tokens);
    yyjson_mut_obj_add_int(d, o, "tail_ms", ctx.tail_ms);
    return o;
}

static jval *text_json(jdoc *d, const eval_figures &f)
{
    jval *o = yyjson_mut_obj(d);
    // The plain str variant stores only the pointer. That is enough here because both choices are
    // string literals, which live as long as the program.
    yyjson_mut_obj_add_str(d, o, "reference", f.reference_is_offline ? "offline" : "file");
    yyjson_mut_obj_add_val(d, o, "stream", errors_json(d, f.stream_errors, f.stream_wer));
    // Written even when the offline transcript is the reference, so the object has the same keys
    // in both cases; "reference" tells which case it is.
    yyjson_mut_obj_add_val(d, o, "offline", errors_json(d, f.offline_errors, f.offline_wer));
    yyjson_mut_obj_add_strcpy(d, o, "stream_text", f.stream_text.c_str());
    yyjson_mut_obj_add_strcpy(d, o, "offline_text", f.offline.text.c_str());
    yyjson_mut_obj_add_strcpy(d, o, "reference_text", f.reference.c_str());
    return o;
}

// Only the ok flag tells that the baseline failed; the error message is not part of the JSON.
static jval *offline_json(jdoc *d, const eval_figures &f)
{
    jval *o = yyjson_mut_obj(d);
    yyjson_mut_obj_add_bool(d, o, "ok", f.offline.ok);
    yyjson_mut_obj_add_real(d, o, "load_ms", f.offline.load_ms);
    yyjson_mut_obj_add_real(d, o, "decode_ms", f.offline.decode_ms);
    // The same ratio as in the table, with the same guard against a zero file length.
    yyjson_mut_obj_add_real(d, o, "decode_cost",
                            f.file_ms > 0 ? f.offline.decode_ms / (double)f.file_ms : 0.0);
    return o;
}

static jval *latency_json(jdoc *d, const eval_figures &f)
{
    jval *o = yyjson_mut_obj(d);
    yyjson_mut_obj_add_val(d, o, "final", spread_json(d, f.latency));
    yyjson_mut_obj_add_val(d, o, "library", spread_json(d, f.lib_latency));
    yyjson_mut_obj_add_val(d, o, "first_live", spread_json(d, f.first_live));
    yyjson_mut_obj_add_int(d, o, "finals_after_stop", f.finals_after_stop);
    yyjson_mut_obj_add_int(d, o, "live_results", f.live_results);
    yyjson_mut_obj_add_int(d, o, "churned", f.churned);
    return o;
}

/* At most one sample a second keeps the file small and still shows a trend. */
static jval *rss_series_json(jdoc *d, const eval_figures &f)
{
    jval *arr = yyjson_mut_arr(d);
    int64_t next_us = 0;
    for (const rss_sample &s : f.rss) {
        int64_t t = s.wall_us - f.rss_origin_us;
        // Samples closer than a second to the last one kept are skipped, but the final sample is
        // kept regardless, so the series reaches the end of the run. With samples at 0, 0.4, 1.1,
        // 1.5 and 1.9 s, those at 0, 1.1 and 1.9 s are written.
        if (t < next_us && &s != &f.rss.back())
            continue;
        // Counts from the sample just kept, not from a fixed grid, so after one at 1.1 s the next
        // is due at 2.1 s.
        next_us = t + 1000000;
        jval *pair = yyjson_mut_arr(d);
        // Each entry is a pair: milliseconds since rss_origin_us, then KiB. The key "rss_ms_kib"
        // names that order.
        yyjson_mut_arr_add_int(d, pair, t / 1000);
        yyjson_mut_arr_add_int(d, pair, s.rss_kib);
        yyjson_mut_arr_append(arr, pair);
    }
    return arr;
}

// Memory stays in KiB here, where the table shows MiB. A -1 in decode_avg_ms or
// rss_growth_kib_per_min is passed through as it is, so consumers must treat it as "no figure" and
// not as a measurement.
static jval *cost_json(jdoc *d, const eval_figures &f)
{
    jval *o = yyjson_mut_obj(d);
    yyjson_mut_obj_add_int(d, o, "decodes", f.decodes);
    yyjson_mut_obj_add_int(d, o, "decode_avg_ms", f.decode_avg_ms);
    yyjson_mut_obj_add_real(d, o, "decode_cost", f.decode_cost);
    yyjson_mut_obj_add_real(d, o, "cpu_s", f.cpu_s);
    yyjson_mut_obj_add_real(d, o, "cpu_cost", f.cpu_cost);
    yyjson_mut_obj_add_real(d, o, "stream_cpu_s", f.stream_cpu_s);
    yyjson_mut_obj_add_real(d, o, "stream_cpu_cost", f.stream_cpu_cost);
    yyjson_mut_obj_add_int(d, o, "peak_rss_kib", f.peak_rss_kib);
    yyjson_mut_obj_add_int(d, o, "rss_start_kib", f.rss_start_kib);
    yyjson_mut_obj_add_int(d, o, "rss_quarter_kib", f.rss_quarter_kib);
    yyjson_mut_obj_add_int(d, o, "rss_end_kib", f.rss_end_kib);
    yyjson_mut_obj_add_int(d, o, "rss_max_kib", f.rss_max_kib);
    yyjson_mut_obj_add_real(d, o, "rss_growth_kib_per_min", f.rss_growth_kib_per_min);
    yyjson_mut_obj_add_val(d, o, "rss_ms_kib", rss_series_json(d, f));
    return o;
}

// ring_samples is the capacity, written so that the losses can be judged against it; max_lag_ms is
// in milliseconds while the other three are in samples.
static jval *loss_json(jdoc *d, const eval_figures &f)
{
    jval *o = yyjson_mut_obj(d);
    yyjson_mut_obj_add_int(d, o, "lost_samples", f.lost_samples);
    yyjson_mut_obj_add_int(d, o, "max_lag_ms", f.max_lag_ms);
    yyjson_mut_obj_add_int(d, o, "ring_samples", f.ring_samples);
    yyjson_mut_obj_add_int(d, o, "dropped_samples", f.dropped_samples);
    return o;
}

// Holds the irregularity counts together with the stream's own step and latency counters. Those
// last four appear only in the JSON, not in the table.
static jval *checks_json(jdoc *d, const eval_figures &f)
{
    jval *o = yyjson_mut_obj(d);
    yyjson_mut_obj_add_int(d, o, "utterances", (int64_t)f.utterances.size());
    yyjson_mut_obj_add_int(d, o, "without_final", f.without_final);
    yyjson_mut_obj_add_int(d, o, "duplicate_finals", f.duplicate_finals);
    yyjson_mut_obj_add_int(d, o, "live_after_final", f.live_after_final);
    yyjson_mut_obj_add_int(d, o, "ids_without_result", f.silent_ids);
    yyjson_mut_obj_add_int(d, o, "bad_documents", f.bad_documents);
    yyjson_mut_obj_add_int(d, o, "steps", f.steps);
    yyjson_mut_obj_add_int(d, o, "vad_skips", f.vad_skips);
    yyjson_mut_obj_add_int(d, o, "lat_avg_ms", f.lat_avg_ms);
    yyjson_mut_obj_add_int(d, o, "lat_max_ms", f.lat_max_ms);
    return o;
}

// Live results are reduced to two counts; their texts are not written. Times and latencies that
// were never set keep the -1 from utterance_view, so -1 means "none" and must not be averaged.
static jval *utterance_json(jdoc *d, const utterance_view &u)
{
    jval *o = yyjson_mut_obj(d);
    yyjson_mut_obj_add_int(d, o, "id", u.id);
    yyjson_mut_obj_add_int(d, o, "t0_ms", u.t0_ms);
    yyjson_mut_obj_add_int(d, o, "t1_ms", u.t1_ms);
    yyjson_mut_obj_add_strcpy(d, o, "text", u.text.c_str());
    yyjson_mut_obj_add_int(d, o, "finals", u.finals);
    yyjson_mut_obj_add_real(d, o, "latency_ms", u.latency_ms);
    yyjson_mut_obj_add_int(d, o, "library_latency_ms", u.lib_latency_ms);
    yyjson_mut_obj_add_real(d, o, "first_live_ms", u.first_live_ms);
    yyjson_mut_obj_add_bool(d, o, "after_stop", u.final_after_stop);
    yyjson_mut_obj_add_int(d, o, "lives", (int64_t)u.lives.size());
    yyjson_mut_obj_add_int(d, o, "contradicted", u.contradicted);
    return o;
}

std::string figures_json(const eval_figures &f, const report_context &ctx)
{
    // With no allocator given, yyjson uses malloc, which is why the written text is released with
    // free further down.
    jdoc *d = yyjson_mut_doc_new(NULL);
    jval *root = yyjson_mut_obj(d);
    // The writer starts at the root; without one it would return NULL and the output would be just
    // "{}".
    yyjson_mut_doc_set_root(d, root);
    yyjson_mut_obj_add_strcpy(d, root, "wav", f.setup.wav.c_str());
    yyjson_mut_obj_add_strcpy(d, root, "model", f.setup.model.c_str());
    yyjson_mut_obj_add_strcpy(d, root, "date", ctx.date.c_str());
    yyjson_mut_obj_add_int(d, root, "nproc", ctx.nproc);
    yyjson_mut_obj_add_str(d, root, "clock", clock_name(f));
    yyjson_mut_obj_add_int(d, root, "file_ms", f.file_ms);
    yyjson_mut_obj_add_int(d, root, "audio_ms", f.audio_ms);
    yyjson_mut_obj_add_val(d, root, "settings", settings_json(d, f, ctx));
    yyjson_mut_obj_add_val(d, root, "text", text_json(d, f));
    yyjson_mut_obj_add_val(d, root, "offline", offline_json(d, f));
    yyjson_mut_obj_add_val(d, root, "latency", latency_json(d, f));
    yyjson_mut_obj_add_val(d, root, "cost", cost_json(d, f));
    yyjson_mut_obj_add_val(d, root, "audio_lost", loss_json(d, f));
    yyjson_mut_obj_add_val(d, root, "checks", checks_json(d, f));
    jval *utts = yyjson_mut_arr(d);
    // The array keeps the order of f.utterances, and stays present but empty when there are none.
    for (const utterance_view &u : f.utterances)
        yyjson_mut_arr_append(utts, utterance_json(d, u));
    yyjson_mut_obj_add_val(d, root, "utterances", utts);
    char *text = yyjson_mut_write(d, YYJSON_WRITE_PRETTY_TWO_SPACES, NULL);
    // The writer returns NULL when a value has no JSON form, such as a NaN or infinite real, or
    // when memory runs out. The result is then an empty object, which still parses.
    std::string out = text ? text : "{}";
    // The text has been copied into out by now. It is a separate allocation from the document, so
    // each needs its own release.
    free(text);
    yyjson_mut_doc_free(d);
    return out + "\n";
}

// "-" selects stdout, which stays open for the caller. For any other path an existing file is
// replaced, and false means that it could not be opened or not fully written.
bool write_text(const std::string &path, const std::string &text)
{
    if (path == "-") {
        fputs(text.c_str(), stdout);
        return true;
    }
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first in the expression so that the file is closed even after a short write.
    // Its result matters too, because buffered data may fail to reach the disk only at this point.
    return fclose(f) == 0 && ok;
}
