/* Real-time pace writes one 100 ms chunk every 100 ms on absolute
 * deadlines (no drift from slow calls) and reads every 50 ms between them.
 * The virtual clock writes as fast as the decoder takes the audio, keeping
 * the backlog under max_lag_ms so the ring never overwrites audio the
 * decoder has not reached; its stream time is the audio written so far. */
#include "feed.h"
#include "process_stats.h"

#include <tarnovox.h>

#include <algorithm>

enum { CHUNK = 1600, POLL_US = 50000, VIRTUAL_POLL_US = 5000, RSS_EVERY_US = 50000 };

struct feeder {
    const std::vector<float> *pcm;
    size_t pos;
    size_t total;
    int64_t last_rss_us;
    feed_recording *rec;
};

static bool write_next(feeder &f)
{
    float buf[CHUNK];
    size_t n = std::min((size_t)CHUNK, f.total - f.pos);
    for (size_t i = 0; i < n; i++) {
        size_t p = f.pos + i;
        buf[i] = p < f.pcm->size() ? (*f.pcm)[p] : 0.0f;
    }
    if (tarnovox_write(buf, (int32_t)n) != (int32_t)n)
        return false;
    f.pos += n;
    f.rec->writes.push_back({mono_us(), (int64_t)(f.pos / 16)});
    return true;
}

static void sample_rss(feeder &f, int64_t now)
{
    if (now - f.last_rss_us < RSS_EVERY_US)
        return;
    f.last_rss_us = now;
    f.rec->rss.push_back({now, current_rss_kib()});
}

static void fold_stats(stats_fold &fold, const stream_document &doc, bool after_stop)
{
    fold.reads++;
    if (!doc.ok) {
        fold.bad_reads++;
        return;
    }
    const stream_stats &s = doc.stats;
    if (after_stop) {
        fold.after_stop = s;
        fold.have_after_stop = true;
        return;
    }
    fold.last = s;
    fold.have_last = true;
    fold.max_lag_ms = std::max(fold.max_lag_ms, s.audio_ms - s.processed_ms);
    fold.max_audio_ms = std::max(fold.max_audio_ms, s.audio_ms);
    fold.max_dropped = std::max(fold.max_dropped, s.dropped_samples);
}

static void read_now(feeder &f, bool after_stop)
{
    int64_t wall = mono_us();
    char *text = tarnovox_read();
    stream_document doc = parse_document(text);
    tarnovox_free_string(text);
    fold_stats(f.rec->stats, doc, after_stop);
    for (result_item &it : doc.items)
        f.rec->arrivals.push_back({wall, (int64_t)(f.pos / 16), after_stop, std::move(it)});
    if (!after_stop)
        sample_rss(f, mono_us());
}

static const stream_stats *latest_stats(const feed_recording &rec)
{
    return rec.stats.have_last ? &rec.stats.last : nullptr;
}

static int64_t backlog_ms(const feed_recording &rec)
{
    const stream_stats *s = latest_stats(rec);
    return s ? s->audio_ms - s->processed_ms : 0;
}

static bool play_real_time(feeder &f, std::string &err)
{
    int64_t t0 = mono_us();
    for (int64_t tick = 0; f.pos < f.total; tick++) {
        sleep_until_us(t0 + tick * POLL_US);
        if (tick % 2 == 0 && !write_next(f)) {
            err = std::string("write failed: ") + tarnovox_last_error();
            return false;
        }
        read_now(f, false);
    }
    return true;
}

static bool play_virtual(feeder &f, const feed_options &opt, std::string &err)
{
    while (f.pos < f.total) {
        if (!write_next(f)) {
            err = std::string("write failed: ") + tarnovox_last_error();
            return false;
        }
        read_now(f, false);
        while (backlog_ms(*f.rec) > opt.max_lag_ms) {
            sleep_for_us(VIRTUAL_POLL_US);
            read_now(f, false);
        }
    }
    return true;
}

/* Grows v to n elements and back, so its storage is written, and so
 * resident, before the stream starts: filling it later then adds nothing
 * to the resident set that is being measured. */
template <typename T> static void pretouch(std::vector<T> &v, size_t n)
{
    v.resize(n);
    v.clear();
}

static void pretouch_recording(feed_recording &rec, size_t total_samples)
{
    size_t run_ms = total_samples / 16 + 15000;
    pretouch(rec.writes, total_samples / CHUNK + 2);
    pretouch(rec.rss, run_ms * 1000 / RSS_EVERY_US + 64);
    pretouch(rec.arrivals, 4096);
}

bool feed_stream(const std::string &model, int step_ms, int length_ms,
                 const std::vector<float> &pcm, const feed_options &opt,
                 feed_recording &rec, std::string &err)
{
    rec = feed_recording();
    size_t total = pcm.size() + (size_t)opt.tail_ms * 16;
    pretouch_recording(rec, total);
    rec.virtual_clock = opt.virtual_clock;
    rec.file_ms = (int64_t)pcm.size() / 16;
    if (tarnovox_start(model.c_str(), step_ms, length_ms) != 0) {
        err = std::string("tarnovox_start failed: ") + tarnovox_last_error();
        return false;
    }
    rec.start_wall_us = mono_us();
    rec.cpu_at_start_s = process_cpu_s();
    feeder f = {&pcm, 0, total, 0, &rec};
    bool ok = opt.virtual_clock ? play_virtual(f, opt, err) : play_real_time(f, err);
    tarnovox_stop();  /* decodes whatever the decoder has not taken yet */
    rec.stop_wall_us = mono_us();
    rec.cpu_at_stop_s = process_cpu_s();
    read_now(f, true);
    rec.peak_rss_kib = peak_rss_kib();
    rec.fed_ms = (int64_t)(f.pos / 16);
    return ok;
}
