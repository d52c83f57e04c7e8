/* Concurrency stress: host threads write audio and read documents at random
 * intervals, one reads the last-error text, while the main thread starts
 * and stops the stream again and again, also in the middle of a decode.
 * TARNOVOX_STRESS_SECONDS sets the length (default 8). */
#include "support.h"

#include <tarnovox.h>

#include <yyjson.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace {

using clock_type = std::chrono::steady_clock;

/* Incremented before and after every start: a read that sees the same even
 * value before and after it belongs to one stream. */
std::atomic<long> g_epoch{0};
std::atomic<bool> g_done{false};

struct read_log {
    std::mutex mu;
    struct entry {
        long epoch;  /* -1 when the read overlapped a start */
        document doc;
    };
    std::vector<entry> entries;
    long unparsed = 0;
};

void reader(read_log &log, unsigned seed)
{
    std::mt19937 rng(seed);
    while (!g_done) {
        {
            std::lock_guard<std::mutex> g(log.mu);  /* log order = read order */
            long before = g_epoch.load();
            document d = read_document();
            long after = g_epoch.load();
            if (!d.ok && d.raw.find("\"error\"") == std::string::npos)
                log.unparsed++;
            log.entries.push_back({before == after && before % 2 == 0 ? before : -1, d});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
    }
}

void writer(const std::vector<float> &speech, unsigned seed, std::atomic<long> &written)
{
    std::mt19937 rng(seed);
    size_t off = 0;
    while (!g_done) {
        int n = 160 + (int)(rng() % 3200);
        if (off + (size_t)n > speech.size())
            off = 0;
        if (tarnovox_write(speech.data() + off, n) == n)
            written += n;
        off += (size_t)n;
        /* about real-time pace per writer, with jitter */
        std::this_thread::sleep_for(std::chrono::microseconds((n * 1000 / 16) * (rng() % 150) / 100));
    }
}

void error_reader(std::atomic<long> &bad)
{
    const char *p = tarnovox_last_error();
    while (!g_done) {
        size_t n = 0;
        while (n < 1024 && __atomic_load_n(&p[n], __ATOMIC_ACQUIRE) != '\0')
            n++;
        if (n >= 1024 || tarnovox_last_error() != p)
            bad++;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

/* A second host thread that stops the stream now and then, overlapping the
 * main thread's starts and stops. */
void stopper(unsigned seed, std::atomic<int> &stops)
{
    std::mt19937 rng(seed);
    while (!g_done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 1500));
        tarnovox_stop();
        stops++;
    }
}

struct stream_check {
    std::set<int> final_ids;
    int last_id = 0;
    long long last_committed = 0;
};

TEST(Stress, StartsAndStopsUnderConcurrentWritesAndReads)
{
    std::string model = recognizer_path();
    REQUIRE_FILE(model);
    std::vector<float> speech = read_audio(audio_file("jfk.wav"));
    if (speech.empty())
        REQUIRE_FILE(std::string());
    const char *secs = getenv("TARNOVOX_STRESS_SECONDS");
    const double seconds = secs ? atof(secs) : 8.0;

    read_log log;
    std::atomic<long> written{0}, bad_error_text{0};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < 3; i++)
        threads.emplace_back(writer, std::cref(speech), 11 + i, std::ref(written));
    for (unsigned i = 0; i < 2; i++)
        threads.emplace_back(reader, std::ref(log), 23 + i);
    threads.emplace_back(error_reader, std::ref(bad_error_text));
    std::atomic<int> other_stops{0};
    threads.emplace_back(stopper, 31u, std::ref(other_stops));

    std::mt19937 rng(7);
    int starts = 0, stops = 0, failed_starts = 0;
    double slowest_call_s = 0;
    auto until = clock_type::now() + std::chrono::milliseconds((long long)(seconds * 1000));
    auto hard_stop = until + std::chrono::milliseconds((long long)(seconds * 2000));
    while ((clock_type::now() < until || starts < 4) && clock_type::now() < hard_stop) {
        auto t0 = clock_type::now();
        switch (rng() % 4) {
        case 0:
            tarnovox_stop();
            stops++;
            break;
        case 1: /* a bad start must leave the running stream alone */
            failed_starts += tarnovox_start("", 0, 0) == -1;
            break;
        default: /* a fresh start, often while a stream runs */
            g_epoch++;
            EXPECT_EQ(tarnovox_start(model.c_str(), 0, 0), 0) << tarnovox_last_error();
            g_epoch++;
            starts++;
            break;
        }
        slowest_call_s = std::max(slowest_call_s,
                                  std::chrono::duration<double>(clock_type::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
    }
    g_done = true;
    for (std::thread &t : threads)
        t.join();
    tarnovox_stop();

    EXPECT_EQ(log.unparsed, 0) << "documents that were not JSON";
    EXPECT_EQ(bad_error_text, 0);
    EXPECT_LT(slowest_call_s, 30.0) << "a start or stop hung";
    std::map<long, stream_check> streams;
    long finals = 0;
    for (const read_log::entry &e : log.entries) {
        if (e.epoch < 0 || !e.doc.ok)
            continue;
        stream_check &c = streams[e.epoch];
        EXPECT_GE(e.doc.stats.committed_t1_ms, c.last_committed) << "stream " << e.epoch;
        c.last_committed = e.doc.stats.committed_t1_ms;
        for (const segment &s : e.doc.segments) {
            EXPECT_GE(s.id, c.last_id) << "ids fell in stream " << e.epoch;
            c.last_id = s.id;
            if (s.final) {
                finals++;
                EXPECT_TRUE(c.final_ids.insert(s.id).second)
                    << "final " << s.id << " delivered twice in stream " << e.epoch;
            }
        }
    }
    EXPECT_GT(written.load(), 0);
    RecordProperty("starts", starts);
    RecordProperty("stops", stops);
    RecordProperty("reads", (int)log.entries.size());
    RecordProperty("finals", (int)finals);
    printf("stress: %d starts, %d+%d stops, %d refused starts, %zu reads, %ld finals, "
           "%ld samples written, slowest start/stop %.2f s\n",
           starts, stops, other_stops.load(), failed_starts, log.entries.size(), finals, written.load(),
           slowest_call_s);
}

}  // namespace
