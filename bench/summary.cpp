/*
 * Reads finished runs back from their JSON texts, either to print them as a fixed-width table or
 * to embed them in one larger document. For the table, each text is parsed, its figures are looked
 * up by JSON pointer while the row is printed, and the parsed document is freed before the next
 * run. An unreadable text is left out of the table, but makes the combined document come back
 * empty.
 */
#include "summary.h"

#include <yyjson.h>

#include <stdlib.h>
#include <string.h>

/* The value at a JSON pointer like "/latency/final/p50". */
static yyjson_val *at(yyjson_val *root, const char *path)
{
    return yyjson_ptr_get(root, path);
}

static double num(yyjson_val *root, const char *path)
{
    // A pointer that leads nowhere gives a null value, which yyjson_is_num rejects, so a missing
    // figure and a non-numeric one both become -1 and the row is still printed.
    yyjson_val *v = at(root, path);
    return yyjson_is_num(v) ? yyjson_get_num(v) : -1.0;
}

static const char *str(yyjson_val *root, const char *path)
{
    // The string belongs to the parsed document, so it has to be used before that document is
    // freed.
    const char *s = yyjson_get_str(at(root, path));
    return s ? s : "?";
}

static const char *base_name(const char *path)
{
    // "/data/a.wav" gives "a.wav"; a path without a slash is returned whole.
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

static void print_header(FILE *out)
{
    // These widths and separators must stay in step with the row format in print_row, or headings
    // and figures drift apart.
    fprintf(out, "%-34s %-9s %5s %-6s %3s | %4s %5s %5s %5s %5s %6s | %9s | %6s %6s %-4s | "
                 "%6s %6s | %7s %7s | %6s %4s\n",
            "file", "clock", "step", "gate", "thr", "fin", "p50", "p95", "max", "lib50",
            "live50", "churn", "WER", "off", "ref", "decode", "cpu", "peakMiB", "MiB/min",
            "lost", "gap");
}

static void print_row(FILE *out, yyjson_val *r)
{
    double rss_growth = num(r, "/cost/rss_growth_kib_per_min");
    char growth[16] = "n/a";
    // A negative value, including the -1 of an absent figure, leaves "n/a" standing; 2048 KiB per
    // minute prints as 2.00.
    if (rss_growth >= 0)
        snprintf(growth, sizeof growth, "%.2f", rss_growth / 1024.0);
    char churn[32];
    snprintf(churn, sizeof churn, "%.0f/%.0f", num(r, "/latency/churned"),
             num(r, "/latency/live_results"));
    // The precisions in %-34.34s and %-4.4s cut long texts, so they cannot push the later columns
    // out of line.
    fprintf(out, "%-34.34s %-9s %5.0f %-6s %3.0f | %4.0f %5.0f %5.0f %5.0f %5.0f %6.0f | %9s | "
                 "%6.2f %6.2f %-4.4s | %6.3f %6.3f | %7.1f %7s | %6.0f %4.0f\n",
            base_name(str(r, "/wav")), str(r, "/clock"), num(r, "/settings/step_ms"),
            str(r, "/settings/gate"), num(r, "/settings/threads"),
            num(r, "/latency/final/n"), num(r, "/latency/final/p50"),
            num(r, "/latency/final/p95"), num(r, "/latency/final/max"),
            num(r, "/latency/library/p50"), num(r, "/latency/first_live/p50"), churn,
            num(r, "/text/stream/wer_pct"), num(r, "/text/offline/wer_pct"),
            str(r, "/text/reference"), num(r, "/cost/decode_cost"), num(r, "/cost/cpu_cost"),
            num(r, "/cost/peak_rss_kib") / 1024.0, growth,
            num(r, "/audio_lost/lost_samples"), num(r, "/checks/ids_without_result"));
}

int print_summary_table(FILE *out, const std::vector<std::string> &runs)
{
    print_header(out);
    int n = 0;
    for (const std::string &text : runs) {
        yyjson_doc *doc = yyjson_read(text.data(), text.size(), 0);
        if (!doc)
            continue;
        print_row(out, yyjson_doc_get_root(doc));
        yyjson_doc_free(doc);
        n++;
    }
    fprintf(out, "latency in ms (virtual clock: stream-time backlog, not latency); fin = finals "
                 "measured; lib50 = library latency_ms p50; live50 = first live result p50;\n"
                 "WER/off = streaming/offline WER %% against ref (file, or the offline "
                 "transcript); decode/cpu = time over audio time;\n"
                 "MiB/min = resident growth after the first quarter (n/a: run under a minute);\n"
                 "lost = samples overwritten before decoding; gap = utterance ids that never "
                 "showed a result\n");
    return n;
}

std::string combined_json(const std::vector<std::string> &runs, const std::string &date,
                          long nproc)
{
    yyjson_mut_doc *d = yyjson_mut_doc_new(NULL);
    yyjson_mut_val *root = yyjson_mut_obj(d);
    yyjson_mut_doc_set_root(d, root);
    yyjson_mut_obj_add_strcpy(d, root, "date", date.c_str());
    yyjson_mut_obj_add_int(d, root, "nproc", nproc);
    yyjson_mut_val *arr = yyjson_mut_arr(d);
    bool ok = true;
    for (const std::string &text : runs) {
        yyjson_doc *doc = yyjson_read(text.data(), text.size(), 0);
        if (!doc) {
            ok = false;
            continue;
        }
        // The copy is deep and is owned by d, which is why the parsed document can be freed right
        // after it.
        yyjson_mut_arr_append(arr, yyjson_val_mut_copy(d, yyjson_doc_get_root(doc)));
        yyjson_doc_free(doc);
    }
    yyjson_mut_obj_add_val(d, root, "runs", arr);
    char *out = yyjson_mut_write(d, YYJSON_WRITE_PRETTY_TWO_SPACES, NULL);
    // The text is copied into s before the writer's buffer, allocated with malloc, is released;
    // free accepts the null of a failed write.
    std::string s = (ok && out) ? std::string(out) + "\n" : std::string();
    free(out);
    yyjson_mut_doc_free(d);
    return s;
}
