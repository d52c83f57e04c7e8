/* Concurrency stress: host threads write audio and read documents at random
 * intervals, one reads the last-error text, while the main thread starts
 * and stops the stream again and again, also in the middle of a decode.
 * TARNOVOX_STRESS_SECONDS sets the length (default 8). */
#include "support.h"

#include <tarnovox.h>

#include <yyjson.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cmath>
#include <cstdio>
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
// Set once, by the main thread, after its last start or stop. The helper loops poll it between
// calls, so a thread leaves only after finishing its current call and sleep.
std::atomic<bool> g_done{false};

// Filled by both readers, with mu guarding the two members below it. The test body reads them
// without the lock, which is sound only because it has joined the threads first.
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
            // The lock spans both epoch loads, the read and the push. If it covered the push
            // alone, one reader could read first and log second, and the later check would see ids
            // fall that never fell.
            std::lock_guard<std::mutex> g(log.mu);  /* log order = read order */
            long before = g_epoch.load();
            document d = read_document();
            long after = g_epoch.load();
            // An error reply is a legitimate answer when no document can be given, so only text
            // that neither parses nor mentions "error" is counted.
            if (!d.ok && d.raw.find("\"error\"") == std::string::npos)
                log.unparsed++;
            // Epoch 4 before and after gives 4. 3 and 3 is a read inside a start, and 4 and 5 is
            // one that a start overtook: both are logged as -1.
            log.entries.push_back({before == after && before % 2 == 0 ? before : -1, d});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
    }
}

// Loops over the speech in random blocks. The sleep after each is 0 to 149 % of the block's length
// at 16 samples per ms: 1600 samples last 100 ms, so it waits 0 to 149 ms.
void writer(const std::vector<float> &speech, unsigned seed, std::atomic<long> &written)
{
    std::mt19937 rng(seed);
    size_t off = 0;
    while (!g_done) {
        // Gives 160 to 3359 samples. The wrap below does not check n again, so the speech must
        // hold at least 3359 samples.
        int n = 160 + (int)(rng() % 3200);
        if (off + (size_t)n > speech.size())
            off = 0;
        if (tarnovox_write(speech.data() + off, n) == n)
            written += n;
        // The position advances even when the write was refused, as a live source would lose that
        // audio.
        off += (size_t)n;
        /* about real-time pace per writer, with jitter */
        std::this_thread::sleep_for(std::chrono::microseconds((n * 1000 / 16) * (rng() % 150) / 100));
    }
}

// Takes the pointer once and keeps reading through it while other threads make calls that may
// change the text. It expects the address to stay the same and a terminator to be found at any
// moment.
void error_reader(std::atomic<long> &bad)
{
    const char *p = tarnovox_last_error();
    while (!g_done) {
        size_t n = 0;
        // Bytes are loaded atomically because another thread may be storing them. The bound keeps
        // the scan inside 1024 bytes, so the longest text accepted is 1023 bytes and its NUL.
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
        // A stop here leaves g_epoch alone: it begins no stream, so later reads still belong to
        // the latest start.
        tarnovox_stop();
        stops++;
    }
}

// What has been seen so far in one epoch, updated in read order. As last_id begins at 0, a
// negative id fails at once.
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
    // Each thread owns a generator with its own fixed seed, so its random choices recur from run
    // to run while the interleaving of the threads does not.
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
    // With 8 s the loop normally ends after 8 s. If fewer than four starts were made by then it
    // goes on, but no new pass begins after 24 s.
    auto until = clock_type::now() + std::chrono::milliseconds((long long)(seconds * 1000));
    auto hard_stop = until + std::chrono::milliseconds((long long)(seconds * 2000));
    while ((clock_type::now() < until || starts < 4) && clock_type::now() < hard_stop) {
        auto t0 = clock_type::now();
        // Half of the passes are good starts, a quarter are stops and a quarter are starts with an
        // empty path.
        switch (rng() % 4) {
        case 0:
            tarnovox_stop();
            stops++;
            break;
        case 1: /* a bad start must leave the running stream alone */
            // The epoch is not raised, so reads around a refused start are still checked as one
            // stream. That is how a disturbed stream would show up.
            failed_starts += tarnovox_start("", 0, 0) == -1;
            break;
        default: /* a fresh start, often while a stream runs */
            g_epoch++;
            // EXPECT and not ASSERT: an early return would destroy joinable threads, which
            // terminates the process.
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
    // The last random action may have been a start, so a stream can still be running here.
    tarnovox_stop();

    EXPECT_EQ(log.unparsed, 0) << "documents that were not JSON";
    EXPECT_EQ(bad_error_text, 0);
    EXPECT_LT(slowest_call_s, 30.0) << "a start or stop hung";
    std::map<long, stream_check> streams;
    long finals = 0;
    // The log is in read order across both readers, so each epoch's entries can be checked in a
    // single pass.
    for (const read_log::entry &e : log.entries) {
        if (e.epoch < 0 || !e.doc.ok)
            continue;
        stream_check &c = streams[e.epoch];
        EXPECT_GE(e.doc.stats.committed_t1_ms, c.last_committed) << "stream " << e.epoch;
        c.last_committed = e.doc.stats.committed_t1_ms;
        for (const segment &s : e.doc.segments) {
            // Equal ids are allowed, since a segment that is not final may appear in several
            // reads.
            EXPECT_GE(s.id, c.last_id) << "ids fell in stream " << e.epoch;
            c.last_id = s.id;
            if (s.final) {
                finals++;
                // Finals are handed out once for the whole stream, not once per reader, so the set
                // is shared by the reads of both.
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

/* Valid UTF-8: yyjson refuses a string that is not. */
bool valid_utf8(const std::string &t)
{
    std::string quoted = "\"";
    // Quotes, backslashes and control bytes would spoil the JSON for reasons other than encoding,
    // so they become spaces. The cast matters where char is signed: 0xC3 would be negative, count
    // as below 0x20 and escape the test.
    for (char c : t)
        quoted += (c == '"' || c == '\\' || (unsigned char)c < 0x20) ? ' ' : c;
    quoted += '"';
    yyjson_doc *d = yyjson_read(quoted.data(), quoted.size(), 0);
    bool ok = d != nullptr;
    yyjson_doc_free(d);
    return ok;
}

/* Several host threads make random sequences of all seven calls with random
 * and bad arguments, bad model files among them, for a bounded number of
 * calls each (TARNOVOX_HOSTILE_CALLS, default 300). Nothing may crash or
 * hang (a watchdog ends the run if one call takes 30 s), every document
 * must be JSON of the documented shape, and within one stream no final
 * comes twice and ids never fall. */
TEST(Stress, HostileHostsCannotBreakIt)
{
    std::string model = recognizer_path();
    REQUIRE_FILE(model);
    std::vector<float> speech = read_audio(audio_file("jfk.wav"));
    if (speech.empty())
        REQUIRE_FILE(std::string());
    std::string dir = testing::TempDir();
    std::string junk = dir + "/hostile-junk.bin", fifo_path = dir + "/hostile.fifo";
    FILE *f = fopen(junk.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("lmgg not really a model", f);
    fclose(f);
    // mkfifo fails if the path exists, so a pipe left by an earlier run is removed first.
    unlink(fifo_path.c_str());
    ASSERT_EQ(mkfifo(fifo_path.c_str(), 0600), 0);
    // The good model fills five of the eleven places so that many starts succeed. Opening a pipe
    // that has no writer normally blocks, so that entry tests for a hang; the empty string is
    // turned into a null path below.
    const std::string models[] = {model, model, model, model, model, "/nonexistent/model.bin",
                                  junk, fifo_path, dir, model_file("ggml-silero-v6.2.0.bin"), ""};
    const char *env_calls = getenv("TARNOVOX_HOSTILE_CALLS");
    const int calls = env_calls ? atoi(env_calls) : 300;
    const int32_t steps[] = {-5, 0, 1, 37, 500, 10000, 2147483647};

    std::vector<float> nasty(16000);
    // The first matching divisor wins: index 0 and 77 are NaN, 11 is infinite, 13 is 1e30 and 1 is
    // far outside the usual -1 to 1.
    for (size_t i = 0; i < nasty.size(); i++)
        nasty[i] = i % 7 == 0 ? NAN : i % 11 == 0 ? INFINITY : i % 13 == 0 ? 1e30f : 32767.0f;

    enum { THREADS = 4 };
    // The clock reading at which each host thread began its current pass; 0 means there is nothing
    // to time.
    std::atomic<long long> busy_since[THREADS];
    for (auto &b : busy_since)
        b = 0;
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
        while (!finished) {
            long long now = clock_type::now().time_since_epoch().count();
            for (auto &b : busy_since) {
                long long since = b.load();
                if (since && now - since > std::chrono::duration_cast<clock_type::duration>(
                                               std::chrono::seconds(30)).count()) {
                    fprintf(stderr, "hostile: a call has taken more than 30 s\n");
                    // A hung thread cannot be joined, so ending the process is the only way out.
                    abort();
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    std::mutex order;  /* reads and their log in one order */
    std::atomic<long> epoch{0}, bad_docs{0}, bad_errors{0};
    std::map<long, stream_check> streams;
    auto host = [&](int who) {
        std::mt19937 rng(101 + who);
        for (int i = 0; i < calls; i++) {
            busy_since[who] = clock_type::now().time_since_epoch().count();
            // Of 100 draws, 3 start, 3 stop, 40 write, 40 read, 10 fetch the error text and 4 ask
            // for the version and free a null string.
            unsigned r = rng() % 100;
            if (r < 3) {
                const std::string &m = models[rng() % (sizeof models / sizeof models[0])];
                epoch++;
                int rc = tarnovox_start(m.empty() ? nullptr : m.c_str(), steps[rng() % 7],
                                        steps[rng() % 7]);
                epoch++;
                EXPECT_TRUE(rc == 0 || rc == -1) << rc;
            } else if (r < 6) {
                // Unlike in the first test, a stop moves the epoch too, so reads before and after
                // it are checked as separate groups.
                epoch++;
                tarnovox_stop();
                epoch++;
            } else if (r < 46) {
                static const int32_t sizes[] = {-1, 0, 1, 160, 1600, 16000};
                int32_t n = sizes[rng() % 6];
                // Two thirds of the blocks are speech, one sixth bad samples and one sixth null.
                // The offset leaves room for the largest size, 16000, so the speech must be longer
                // than that.
                const float *pcm = rng() % 3 ? speech.data() + rng() % (speech.size() - 16000)
                                             : rng() % 2 ? nasty.data() : nullptr;
                int32_t rc = tarnovox_write(pcm, n);
                // -1 is accepted for good arguments too, as another thread may have stopped the
                // stream. A partial count is not.
                EXPECT_TRUE(rc == -1 || (rc == n && pcm && n > 0)) << rc << " of " << n;
            } else if (r < 86) {
                // Also guards the streams map, which the host threads share.
                std::lock_guard<std::mutex> g(order);
                long before = epoch.load();
                document d = read_document();
                long after = epoch.load();
                if (!d.ok) {
                    bad_docs += d.raw.find("{\"error\":\"") != 0;
                    continue;
                }
                // Checked before the epoch filter because it must hold for a document of any
                // stream.
                bad_docs += d.count != (long long)d.segments.size();
                if (before != after || before % 2)
                    continue;  /* overlapped a start or a stop */
                stream_check &c = streams[before];
                for (const segment &s : d.segments) {
                    EXPECT_GE(s.id, c.last_id) << "ids fell";
                    c.last_id = s.id;
                    EXPECT_LE(s.t0_ms, s.t1_ms);
                    if (s.final) {
                        EXPECT_TRUE(c.final_ids.insert(s.id).second) << "final " << s.id << " twice";
                    }
                }
            } else if (r < 96) {
                std::string e = tarnovox_last_error();
                bad_errors += e.size() > 1023 || !valid_utf8(e);
            } else {
                EXPECT_STREQ(tarnovox_version(), "1.0.0");
                tarnovox_free_string(nullptr);
            }
            busy_since[who] = 0;
        }
    };
    std::vector<std::thread> hosts;
    for (int i = 0; i < THREADS; i++)
        hosts.emplace_back(host, i);
    for (std::thread &t : hosts)
        t.join();
    tarnovox_stop();
    // Set only after the hosts are joined, so they stay watched to their last call. The watchdog
    // is then joined before the locals it refers to go away.
    finished = true;
    watchdog.join();
    unlink(fifo_path.c_str());
    EXPECT_EQ(bad_docs.load(), 0);
    EXPECT_EQ(bad_errors.load(), 0);
}

}  // namespace
