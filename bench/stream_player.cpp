/* The same feed for a stream on a model and for the default stream, so the
 * two ways differ only in the library calls behind played_write/read/stop. */
#include "stream_player.h"
#include "documents.h"
#include "process_stats.h"

#include <algorithm>
#include <math.h>

enum { CHUNK = 1600, TICK_US = 50000 };

int32_t played_write(const played_stream &p, const float *pcm, int32_t n)
{
    return p.s ? tarnovox_stream_write(p.s, pcm, n) : tarnovox_write(pcm, n);
}

char *played_read(const played_stream &p)
{
    return p.s ? tarnovox_stream_read(p.s) : tarnovox_read();
}

void played_stop(const played_stream &p)
{
    if (p.s)
        tarnovox_stream_stop(p.s);
    else
        tarnovox_stop();
}

/* Folds one document into out; returns its statistics' backlog, or -1 when
 * the document was unreadable. */
static int64_t take_document(const played_stream &p, bool after_stop, play_result &out)
{
    int64_t wall = mono_us();
    char *text = played_read(p);
    stream_document doc = parse_document(text);
    tarnovox_free_string(text);
    if (!doc.ok) {
        out.bad_docs++;
        return -1;
    }
    for (const result_item &it : doc.items) {
        if (!it.final) {
            out.lives++;
            continue;
        }
        auto f = out.finals.find(it.id);
        if (f != out.finals.end()) {
            out.duplicate_finals++;
            continue;
        }
        seen_final s;
        s.t1_ms = it.t1_ms;
        s.wall_us = wall;
        s.after_stop = after_stop;
        s.text = it.text;
        out.finals.emplace(it.id, s);
    }
    int64_t backlog = doc.stats.audio_ms - doc.stats.processed_ms;
    if (!after_stop)
        out.max_backlog_ms = std::max(out.max_backlog_ms, backlog);
    out.dropped_samples = std::max(out.dropped_samples, doc.stats.dropped_samples);
    return backlog;
}

static void join_texts(play_result &out)
{
    out.text.clear();
    for (const auto &kv : out.finals) {
        std::string t = kv.second.text;
        size_t a = t.find_first_not_of(' ');
        if (a == std::string::npos)
            continue;
        if (!out.text.empty())
            out.text += ' ';
        out.text += t.substr(a);
    }
}

void stop_and_collect(const played_stream &p, play_result &out)
{
    played_stop(p);  /* decodes whatever the decoder has not taken yet */
    take_document(p, true, out);
    join_texts(out);
}

/* A chunk of pcm from pos, at most CHUNK samples. */
static int32_t chunk_at(const std::vector<float> &pcm, size_t pos)
{
    return (int32_t)std::min((size_t)CHUNK, pcm.size() - pos);
}

void play_real_time(const played_stream &p, const std::vector<float> &pcm, int64_t start_us,
                    play_result &out)
{
    /* write_wall[k]: when the write of chunk k (its samples up to
     * (k + 1) * 100 ms) returned. Sized before the first write so the
     * loop allocates nothing while other streams are being timed. */
    std::vector<int64_t> write_wall;
    write_wall.reserve(pcm.size() / CHUNK + 2);
    size_t pos = 0;
    for (int64_t tick = 0; pos < pcm.size(); tick++) {
        int64_t due = start_us + tick * TICK_US;
        sleep_until_us(due);
        if (tick % 2 == 0) {
            int32_t n = chunk_at(pcm, pos);
            if (played_write(p, pcm.data() + pos, n) != n) {
                out.error = "a write failed";
                break;
            }
            int64_t done = mono_us();
            out.max_write_lag_ms = std::max(out.max_write_lag_ms, (done - due) / 1000.0);
            write_wall.push_back(done);
            pos += (size_t)n;
        }
        take_document(p, false, out);
    }
    stop_and_collect(p, out);
    out.latency_ms.clear();
    for (const auto &kv : out.finals) {
        const seen_final &f = kv.second;
        if (f.after_stop) {
            out.finals_after_stop++;
            continue;
        }
        if (write_wall.empty())
            continue;
        /* The write holding stream time t1_ms is the first whose end is at
         * or past it; a t1_ms beyond the audio written maps to the last. */
        int64_t k = (int64_t)ceil(f.t1_ms / 100.0) - 1;
        k = std::max<int64_t>(0, std::min<int64_t>(k, (int64_t)write_wall.size() - 1));
        out.latency_ms.push_back((f.wall_us - write_wall[(size_t)k]) / 1000.0);
    }
}

bool write_all(const played_stream &p, const std::vector<float> &pcm, std::string &err)
{
    for (size_t pos = 0; pos < pcm.size();) {
        int32_t n = chunk_at(pcm, pos);
        if (played_write(p, pcm.data() + pos, n) != n) {
            err = "a write failed";
            return false;
        }
        pos += (size_t)n;
    }
    return true;
}

bool wait_decoded(const played_stream &p, int64_t timeout_ms, play_result &out)
{
    int64_t give_up = mono_us() + timeout_ms * 1000;
    while (mono_us() < give_up) {
        /* The decoder takes whole steps, so up to a step may stay behind
         * until the stop; 500 ms is the default step. */
        int64_t backlog = take_document(p, false, out);
        if (backlog >= 0 && backlog < 500)
            return true;
        sleep_for_us(TICK_US);
    }
    return false;
}

std::vector<float> looped_with_tail(const std::vector<float> &pcm, int64_t min_ms,
                                    int64_t tail_ms, int *repeats)
{
    std::vector<float> out;
    int reps = 0;
    while (!pcm.empty() && ((int64_t)out.size() < min_ms * 16 || reps == 0)) {
        out.insert(out.end(), pcm.begin(), pcm.end());
        reps++;
    }
    out.resize(out.size() + (size_t)tail_ms * 16, 0.0f);
    if (repeats)
        *repeats = reps;
    return out;
}
