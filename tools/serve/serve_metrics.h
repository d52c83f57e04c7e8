// What the server counts for /metrics and /healthz, and the two texts.
// Everything here is touched on the server's event loop only, so a scrape
// reads plain numbers and never waits for a stream.
#ifndef TARNOVOX_SERVE_METRICS_H
#define TARNOVOX_SERVE_METRICS_H

#include <cstdint>
#include <map>
#include <string>

// Upper bounds, in seconds, of the final latency histogram's buckets; one
// more bucket holds the rest.
constexpr int LATENCY_BOUNDS = 10;
extern const double LATENCY_BOUND_S[LATENCY_BOUNDS];

// One stream's running figures, or a sum of them. Plain data: a worker
// process sends it to the server through a pipe as it is.
struct stream_figures {
    int64_t audio_samples = 0;  // 16 kHz samples the stream took
    int64_t decode_ms = 0;      // the library's decode time
    int64_t live_skips = 0;     // live decodes the scheduler left out
    int64_t finals = 0;         // final results sent
    // Seconds from the arrival of a final's last audio to the result's
    // sending: a count a bucket (not cumulative), and their sum.
    int64_t latency_count[LATENCY_BOUNDS + 1] = {};
    double latency_sum_s = 0;
    int32_t finals_waiting = 0; // a worker's own scheduler (process isolation)
    int32_t close_code = 0;     // 0 while the stream is open
};

void add_figures(stream_figures *sum, const stream_figures &f);
void count_latency(stream_figures *f, double seconds);

struct serve_counters {
    int64_t accepted = 0;                   // streams taken
    std::map<std::string, int64_t> refused; // by reason
    std::map<int, int64_t> closes;          // by close code
    // Worker processes (process isolation) that ended before their
    // stream did: killed, crashed or failed.
    int64_t worker_deaths = 0;
    stream_figures ended;                   // the streams that have ended
};

// The figures of the moment, gathered by the front for one answer.
struct serve_gauges {
    int streams = 0;
    int capacity = 0;
    bool draining = false;
    int decode_slots = 0;
    int decodes_running = 0;
    int finals_waiting = 0;
    int decode_states = 0;    // whisper states made and pooled (thread isolation)
    int64_t server_rss = 0;   // bytes
    int64_t workers_rss = 0;  // bytes, the worker processes' sum (process isolation)
};

// The Prometheus text exposition (format 0.0.4); open is the sum of the
// figures of the streams still open.
std::string metrics_text(const serve_counters &c, const stream_figures &open,
                         const serve_gauges &g);

// /healthz's JSON; message says why a stream would be refused now, or is
// empty.
std::string health_json(const serve_gauges &g, const std::string &model,
                        const std::string &isolation, const std::string &message);

// Resident memory of a process in bytes (0 when it cannot be read).
int64_t resident_bytes(int pid);

#endif
