// The metrics page is written by hand: the text format is a few lines a
// family, and the server's figures are already summed where they are kept.
#include "serve_metrics.h"

#include <tarnovox.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

// Keeps the figures of streams and renders them as Prometheus text, with the server's state also
// available as one JSON object. count_latency files a latency under exactly one bucket,
// add_figures sums such records, and metrics_text joins the ended streams' totals with the open
// ones before it makes the buckets cumulative. The bounds here must ascend, because both the
// bucket search and the running sum go through them in order.
const double LATENCY_BOUND_S[LATENCY_BOUNDS] = {0.1, 0.25, 0.5, 0.75, 1, 1.5, 2, 3, 5, 10};

// Adds field by field into sum, which keeps what it already holds; a figure left out here would be
// missing from the totals that metrics_text prints.
void add_figures(stream_figures *sum, const stream_figures &f)
{
    sum->audio_samples += f.audio_samples;
    sum->decode_ms += f.decode_ms;
    sum->live_skips += f.live_skips;
    sum->finals += f.finals;
    // One slot more than there are bounds: the last counts latencies above the highest bound.
    for (int i = 0; i <= LATENCY_BOUNDS; i++)
        sum->latency_count[i] += f.latency_count[i];
    sum->latency_sum_s += f.latency_sum_s;
    sum->finals_waiting += f.finals_waiting;
}

// Finds the first bound not below the latency: 0.6 s passes 0.1, 0.25 and 0.5 and lands in slot 3,
// under 0.75. A latency equal to a bound stays in that bound's slot, as the histogram's "le" (less
// or equal) requires.
void count_latency(stream_figures *f, double seconds)
{
    int i = 0;
    while (i < LATENCY_BOUNDS && seconds > LATENCY_BOUND_S[i])
        i++;
    f->latency_count[i]++;
    f->latency_sum_s += seconds;
}

namespace {

// The shortest text that reads back as v: 0.1, not 0.10000000000000001;
// at least the digits of the whole part, so that 10 is not 1e+01.
std::string number(double v)
{
    char buf[64];
    int whole = 1;
    for (double a = std::fabs(v); a >= 10.0 && whole < 17; a /= 10.0)
        whole++;
    for (int digits = whole; digits <= 17; digits++) {
        std::snprintf(buf, sizeof buf, "%.*g", digits, v);
        if (std::strtod(buf, nullptr) == v)
            break;
    }
    return buf;
}

void family(std::string *out, const char *name, const char *type, const char *help)
{
    *out += std::string("# HELP ") + name + " " + help + "\n";
    *out += std::string("# TYPE ") + name + " " + type + "\n";
}

// The name may carry labels in braces and is written as it comes, so a caller must escape label
// values itself; those used here are fixed words and numbers.
void sample(std::string *out, const std::string &name, double v)
{
    *out += name + " " + number(v) + "\n";
}

}  // namespace

std::string metrics_text(const serve_counters &c, const stream_figures &open,
                         const serve_gauges &g)
{
    stream_figures all = c.ended;
    add_figures(&all, open);
    std::string o;
    family(&o, "tarnovox_serve_streams_active", "gauge", "Streams open now.");
    sample(&o, "tarnovox_serve_streams_active", g.streams);
    family(&o, "tarnovox_serve_streams_capacity", "gauge", "Streams the server takes at once.");
    sample(&o, "tarnovox_serve_streams_capacity", g.capacity);
    family(&o, "tarnovox_serve_draining", "gauge", "1 while the server shuts down.");
    sample(&o, "tarnovox_serve_draining", g.draining ? 1 : 0);
    family(&o, "tarnovox_serve_streams_accepted_total", "counter", "Streams taken.");
    sample(&o, "tarnovox_serve_streams_accepted_total", (double)c.accepted);
    family(&o, "tarnovox_serve_streams_refused_total", "counter",
           "Stream requests refused, by reason.");
    for (const char *reason :
         {"capacity", "behind", "load", "draining", "origin", "host", "worker"}) {
        auto it = c.refused.find(reason);
        sample(&o, std::string("tarnovox_serve_streams_refused_total{reason=\"") + reason + "\"}",
               it == c.refused.end() ? 0.0 : (double)it->second);
    }
    family(&o, "tarnovox_serve_stream_closes_total", "counter",
           "Streams ended, by WebSocket close code (1006: the connection broke).");
    for (const auto &[code, n] : c.closes)
        sample(&o, "tarnovox_serve_stream_closes_total{code=\"" + std::to_string(code) + "\"}",
               (double)n);
    family(&o, "tarnovox_serve_worker_deaths_total", "counter",
           "Worker processes that ended before their stream did (killed, crashed or "
           "failed); each client got 1011.");
    sample(&o, "tarnovox_serve_worker_deaths_total", (double)c.worker_deaths);
    family(&o, "tarnovox_serve_audio_seconds_total", "counter", "Audio taken, in seconds.");
    sample(&o, "tarnovox_serve_audio_seconds_total", all.audio_samples / 16000.0);
    family(&o, "tarnovox_serve_decode_seconds_total", "counter", "Time spent decoding.");
    sample(&o, "tarnovox_serve_decode_seconds_total", all.decode_ms / 1000.0);
    family(&o, "tarnovox_serve_final_results_total", "counter", "Final results sent.");
    sample(&o, "tarnovox_serve_final_results_total", (double)all.finals);
    family(&o, "tarnovox_serve_final_latency_seconds", "histogram",
           "From the arrival of a final result's last audio to its sending.");
    int64_t cumulative = 0;
    for (int i = 0; i < LATENCY_BOUNDS; i++) {
        cumulative += all.latency_count[i];
        sample(&o, "tarnovox_serve_final_latency_seconds_bucket{le=\"" +
                       number(LATENCY_BOUND_S[i]) + "\"}",
               (double)cumulative);
    }
    cumulative += all.latency_count[LATENCY_BOUNDS];
    sample(&o, "tarnovox_serve_final_latency_seconds_bucket{le=\"+Inf\"}", (double)cumulative);
    sample(&o, "tarnovox_serve_final_latency_seconds_sum", all.latency_sum_s);
    sample(&o, "tarnovox_serve_final_latency_seconds_count", (double)cumulative);
    family(&o, "tarnovox_serve_live_decodes_skipped_total", "counter",
           "Live decodes left out because the scheduler was behind.");
    sample(&o, "tarnovox_serve_live_decodes_skipped_total", (double)all.live_skips);
    family(&o, "tarnovox_serve_decode_slots", "gauge", "Decodes that may run at once.");
    sample(&o, "tarnovox_serve_decode_slots", g.decode_slots);
    family(&o, "tarnovox_serve_decodes_running", "gauge", "Decodes running now.");
    sample(&o, "tarnovox_serve_decodes_running", g.decodes_running);
    family(&o, "tarnovox_serve_decodes_waiting", "gauge",
           "Final decodes waiting for the scheduler.");
    sample(&o, "tarnovox_serve_decodes_waiting", g.finals_waiting);
    family(&o, "tarnovox_serve_decode_states", "gauge",
           "Decode states the shared model has made; they stay pooled.");
    sample(&o, "tarnovox_serve_decode_states", g.decode_states);
    family(&o, "tarnovox_serve_resident_bytes", "gauge",
           "Resident memory: the server process, and its worker processes summed.");
    sample(&o, "tarnovox_serve_resident_bytes{process=\"server\"}", (double)g.server_rss);
    sample(&o, "tarnovox_serve_resident_bytes{process=\"workers\"}", (double)g.workers_rss);
    return o;
}

namespace {

std::string json_text(const std::string &s)
{
    std::string out = "\"";
    for (char ch : s) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters; as unsigned they are copied unchanged, which keeps UTF-8 text whole.
        unsigned char c = (unsigned char)ch;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

}  // namespace

std::string health_json(const serve_gauges &g, const std::string &model,
                        const std::string &isolation, const std::string &message)
{
    return std::string("{\"status\":") + (g.draining ? "\"draining\"" : "\"ok\"") +
           ",\"version\":" + json_text(tarnovox_version()) + ",\"model\":" + json_text(model) +
           ",\"isolation\":" + json_text(isolation) + ",\"streams\":" +
           std::to_string(g.streams) + ",\"capacity\":" + std::to_string(g.capacity) +
           ",\"decodes_waiting\":" + std::to_string(g.finals_waiting) +
           ",\"message\":" + json_text(message) + "}\n";
}

// Reads the second field of statm, which counts resident pages, and multiplies it by the page
// size: 1000 pages of 4096 bytes give 4096000. A process that has already gone has no such file
// and yields 0, the same as a line that cannot be parsed.
int64_t resident_bytes(int pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/statm", pid);
    FILE *f = std::fopen(path, "r");
    if (!f)
        return 0;
    long size = 0, resident = 0;
    int got = std::fscanf(f, "%ld %ld", &size, &resident);
    std::fclose(f);
    return got == 2 ? (int64_t)resident * sysconf(_SC_PAGESIZE) : 0;
}
