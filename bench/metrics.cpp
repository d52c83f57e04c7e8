/* Latency here is the harness's own: the wall time at which a final result
 * first came out of a read, minus the wall time at which the write holding
 * the audio at its t1_ms returned. Reads come every 50 ms, so a figure is
 * late by up to 50 ms (25 ms on average) against the moment the library
 * queued the result. Finals first seen in the read after tarnovox_stop are
 * flushed by the stop, not by the stream, and are left out of the spread.
 * On the virtual clock the same difference is taken in stream time (audio
 * written by the read minus t1_ms), which is a backlog, not a latency. */
#include "metrics.h"

#include <algorithm>
#include <map>
#include <math.h>

spread spread_of(std::vector<double> v)
{
    spread s;
    s.n = (int)v.size();
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    auto rank = [&](double p) {
        size_t k = (size_t)ceil(p / 100.0 * (double)v.size());
        return v[k == 0 ? 0 : k - 1];
    };
    s.p50 = rank(50);
    s.p95 = rank(95);
    s.max = v.back();
    double sum = 0;
    for (double x : v)
        sum += x;
    s.mean = sum / (double)v.size();
    return s;
}

int64_t effective_length_ms(int step_arg, int length_arg)
{
    int64_t base = step_arg > 0 ? std::min(step_arg, 10000) : 500;
    int64_t len = length_arg <= 0 ? std::max<int64_t>(base, 5000) : std::max<int64_t>(base, length_arg);
    return std::min<int64_t>(len, 30000);
}

int64_t ring_capacity_samples(int64_t max_utterance_ms, int64_t length_ms, int64_t step_ms)
{
    return std::max(16 * (max_utterance_ms + 20000), 32 * (length_ms + step_ms));
}

double stream_time_at(const feed_recording &rec, int64_t wall_us)
{
    const write_mark *last = nullptr;
    for (const write_mark &w : rec.writes) {
        if (w.wall_us > wall_us)
            break;
        last = &w;
    }
    if (!last)
        return 0;
    if (rec.virtual_clock)
        return (double)last->end_ms;
    return (double)last->end_ms + (wall_us - last->wall_us) / 1000.0;
}

/* Wall time at which the write holding stream time t_ms returned. */
static int64_t written_wall_us(const feed_recording &rec, int64_t t_ms)
{
    auto it = std::lower_bound(rec.writes.begin(), rec.writes.end(), t_ms,
                               [](const write_mark &w, int64_t t) { return w.end_ms < t; });
    if (it == rec.writes.end())
        return rec.writes.empty() ? rec.start_wall_us : rec.writes.back().wall_us;
    return it->wall_us;
}

/* Delay from the writing of stream time t_ms to a read, on the run's clock. */
static double delay_ms(const feed_recording &rec, const arrival &a, int64_t t_ms)
{
    if (rec.virtual_clock)
        return (double)(a.written_ms - t_ms);
    return (a.wall_us - written_wall_us(rec, t_ms)) / 1000.0;
}

static void take_final(const feed_recording &rec, const arrival &r, const result_item &it,
                       utterance_view &u)
{
    u.finals++;
    if (u.finals > 1)
        return;
    u.t0_ms = it.t0_ms;
    u.t1_ms = it.t1_ms;
    u.text = it.text;
    u.final_wall_us = r.wall_us;
    u.final_after_stop = r.after_stop;
    u.latency_ms = delay_ms(rec, r, it.t1_ms);
    u.final_stream_ms = (double)it.t1_ms + u.latency_ms;
    u.lib_latency_ms = it.latency_ms;
}

static void take_live(const feed_recording &rec, const arrival &r, const result_item &it,
                      utterance_view &u)
{
    if (u.finals > 0)
        u.live_after_final = true;
    if (u.lives.empty())
        u.first_live_ms = delay_ms(rec, r, it.t0_ms);
    u.lives.push_back({r.wall_us, stream_time_at(rec, r.wall_us), it.t0_ms, it.t1_ms, it.text, false});
}

static std::vector<utterance_view> collect_utterances(const feed_recording &rec)
{
    std::map<int, utterance_view> by_id;
    for (const arrival &a : rec.arrivals) {
        const result_item &it = a.item;
        utterance_view &u = by_id[it.id];
        u.id = it.id;
        if (it.final)
            take_final(rec, a, it, u);
        else
            take_live(rec, a, it, u);
    }
    std::vector<utterance_view> out;
    for (auto &kv : by_id)
        out.push_back(std::move(kv.second));
    return out;
}

/* A live text the final went on to contradict is churn. */
static void judge_lives(utterance_view &u)
{
    if (u.finals == 0)
        return;
    std::vector<std::string> final_words = normalised_words(u.text);
    for (live_view &l : u.lives) {
        l.contradicted = !words_are_prefix(normalised_words(l.text), final_words);
        if (l.contradicted)
            u.contradicted++;
    }
}

static void latency_figures(eval_figures &f)
{
    std::vector<double> lat, lib, first;
    for (utterance_view &u : f.utterances) {
        judge_lives(u);
        f.live_results += (int)u.lives.size();
        f.churned += u.contradicted;
        f.without_final += u.finals == 0;
        f.duplicate_finals += u.finals > 1 ? u.finals - 1 : 0;
        f.live_after_final += u.live_after_final;
        if (!u.lives.empty())
            first.push_back(u.first_live_ms);
        if (u.finals == 0)
            continue;
        if (u.final_after_stop) {
            f.finals_after_stop++;
            continue;
        }
        lat.push_back(u.latency_ms);
        if (u.lib_latency_ms >= 0)
            lib.push_back((double)u.lib_latency_ms);
    }
    f.latency = spread_of(lat);
    f.lib_latency = spread_of(lib);
    f.first_live = spread_of(first);
}

static void joined_final_text(eval_figures &f)
{
    f.stream_text.clear();
    for (const utterance_view &u : f.utterances) {
        if (u.finals == 0 || u.text.empty())
            continue;
        if (!f.stream_text.empty())
            f.stream_text += ' ';
        f.stream_text += u.text;
    }
}

/* Statistics of the stream: the last document before the stop holds the
 * stream's own counts (the stop empties the ring and zeroes audio_ms and
 * processed_ms); the one after it adds the decode of the flush. */
static void stream_counts(const feed_recording &rec, eval_figures &f)
{
    const stats_fold &fold = rec.stats;
    f.bad_documents = fold.bad_reads;
    f.audio_ms = fold.max_audio_ms;
    f.max_lag_ms = fold.max_lag_ms;
    f.dropped_samples = fold.max_dropped;
    if (fold.have_last) {
        f.gate = fold.last.gate;
        f.step_ms = fold.last.step_ms;
        f.max_utterance_ms = fold.last.max_utterance_ms;
    }
    const stream_stats *s = fold.have_after_stop ? &fold.after_stop
                            : fold.have_last     ? &fold.last
                                                 : nullptr;
    if (!s)
        return;
    f.steps = s->steps;
    f.vad_skips = s->vad_skips;
    f.next_id = s->next_id;
    f.decodes = s->decodes;
    f.decode_avg_ms = s->decode_avg_ms;
    f.lat_avg_ms = s->lat_avg_ms;
    f.lat_max_ms = s->lat_max_ms;
}

static const rss_sample *rss_at_fraction(const std::vector<rss_sample> &v, double frac)
{
    if (v.empty())
        return nullptr;
    return &v[(size_t)(frac * (double)(v.size() - 1))];
}

/* The first quarter holds the warm-up (whisper.cpp's buffers, the ring's
 * pages being touched as it fills); what grows after it is the trend. */
static void rss_figures(const std::vector<rss_sample> &v, eval_figures &f)
{
    const rss_sample *start = rss_at_fraction(v, 0.0);
    const rss_sample *quarter = rss_at_fraction(v, 0.25);
    const rss_sample *end = rss_at_fraction(v, 1.0);
    if (!start)
        return;
    f.rss_start_kib = start->rss_kib;
    f.rss_quarter_kib = quarter->rss_kib;
    f.rss_end_kib = end->rss_kib;
    for (const rss_sample &s : v)
        f.rss_max_kib = std::max(f.rss_max_kib, s.rss_kib);
    /* In a shorter run the warm-up reaches past the quarter mark. */
    if (end->wall_us - start->wall_us < 60000000)
        return;
    double minutes = (end->wall_us - quarter->wall_us) / 60e6;
    f.rss_growth_kib_per_min = (double)(end->rss_kib - quarter->rss_kib) / minutes;
}

static void cost_figures(const feed_recording &rec, eval_figures &f)
{
    double audio_s = f.audio_ms / 1000.0;
    if (f.decode_avg_ms >= 0 && f.audio_ms > 0)
        f.decode_cost = (double)f.decode_avg_ms * (double)f.decodes / (double)f.audio_ms;
    f.cpu_s = rec.cpu_at_stop_s;
    f.stream_cpu_s = rec.cpu_at_stop_s - rec.cpu_at_start_s;
    if (audio_s > 0) {
        f.cpu_cost = f.cpu_s / audio_s;
        f.stream_cpu_cost = f.stream_cpu_s / audio_s;
    }
    f.peak_rss_kib = rec.peak_rss_kib;
    f.rss = rec.rss;
    f.rss_origin_us = rec.start_wall_us;
    rss_figures(rec.rss, f);
}

static void loss_figures(eval_figures &f)
{
    f.length_ms = effective_length_ms(f.setup.step_arg, f.setup.length_arg);
    f.ring_samples = ring_capacity_samples(f.max_utterance_ms, f.length_ms, f.step_ms);
    f.lost_samples = std::max<int64_t>(0, f.max_lag_ms * 16 - f.ring_samples);
}

void compute_stream_figures(const feed_recording &rec, eval_figures &f)
{
    f.virtual_clock = rec.virtual_clock;
    f.file_ms = rec.file_ms;
    f.utterances = collect_utterances(rec);
    latency_figures(f);
    joined_final_text(f);
    stream_counts(rec, f);
    if (f.next_id > 1)
        f.silent_ids = (int)(f.next_id - 1) - (int)f.utterances.size();
    cost_figures(rec, f);
    loss_figures(f);
}

void compute_text_figures(const std::string &reference, eval_figures &f)
{
    f.reference_is_offline = reference.empty();
    f.reference = f.reference_is_offline ? f.offline.text : reference;
    f.stream_errors = text_errors(f.reference, f.stream_text);
    f.stream_wer = wer_percent(f.stream_errors);
    f.offline_errors = text_errors(f.reference, f.offline.text);
    f.offline_wer = wer_percent(f.offline_errors);
}
