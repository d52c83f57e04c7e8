/*
 * Helpers that drive the default stream from tests and judge what it heard. Samples go in through
 * feed, which reads a JSON document back after each chunk; drain polls until the decode loop has
 * caught up, and stop_and_collect takes what the stop leaves. Each document is parsed and added to
 * a transcript, whose final text word_error_rate can score against a reference. The rest finds
 * test files by environment or built-in directory and sets environment variables for a scope.
 */
#include "support.h"

#include <tarnovox.h>

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <thread>

static std::string dir_or(const char *env, const char *fallback)
{
    const char *v = getenv(env);
    // A variable set to nothing counts as unset.
    return (v && *v) ? v : fallback;
}

// A missing file gives an empty path, which callers can test before they load anything.
static std::string existing(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? path : "";
}

bool in_ci()
{
    const char *v = getenv("CI");
    return v && std::string(v) == "true";
}

std::string model_file(const char *name)
{
    return existing(dir_or("TARNOVOX_TEST_MODEL_DIR", TEST_MODEL_DIR) + "/" + name);
}

std::string recognizer_path() { return model_file("ggml-tiny-q8_0.bin"); }

std::string audio_file(const char *name)
{
    return existing(dir_or("TARNOVOX_TEST_AUDIO_DIR", TEST_AUDIO_DIR) + "/" + name);
}

std::string generated_audio(const char *name)
{
    return existing(std::string(TEST_GENERATED_DIR) + "/" + name);
}

std::vector<float> read_audio(const std::string &path)
{
    SF_INFO info = {};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    std::vector<float> out;
    if (!f)
        return out;
    EXPECT_EQ(info.samplerate, 16000) << path;
    EXPECT_EQ(info.channels, 1) << path;
    out.resize((size_t)info.frames);
    // The header's frame count is only the room asked for; the second resize trims it to the
    // frames really read.
    out.resize((size_t)sf_readf_float(f, out.data(), info.frames));
    sf_close(f);
    return out;
}

std::vector<float> silence(double seconds)
{
    return std::vector<float>((size_t)(seconds * 16000), 0.0f);
}

// A member that is absent or not an integer gives def, so the -1 used for the counters keeps "not
// reported" apart from a real 0.
static long long int_member(yyjson_val *o, const char *k, long long def)
{
    yyjson_val *v = yyjson_obj_get(o, k);
    return yyjson_is_int(v) ? yyjson_get_sint(v) : def;
}

static doc_stats parse_stats(yyjson_val *st)
{
    doc_stats s;
    s.steps = int_member(st, "steps", -1);
    s.decodes = int_member(st, "decodes", -1);
    s.vad_skips = int_member(st, "vad_skips", -1);
    s.final_segments = int_member(st, "final_segments", -1);
    s.dropped_samples = int_member(st, "dropped_samples", -1);
    s.audio_ms = int_member(st, "audio_ms", -1);
    s.processed_ms = int_member(st, "processed_ms", -1);
    s.next_id = int_member(st, "next_id", -1);
    s.committed_t1_ms = int_member(st, "committed_t1_ms", -1);
    s.live_id = int_member(st, "live_id", -1);
    s.lat_avg_ms = int_member(st, "lat_avg_ms", -1);
    s.lat_max_ms = int_member(st, "lat_max_ms", -1);
    s.lat_samples = int_member(st, "lat_samples", -1);
    s.decode_avg_ms = int_member(st, "decode_avg_ms", -1);
    s.final_reuses = int_member(st, "final_reuses", -1);
    s.lost_samples = int_member(st, "lost_samples", -1);
    s.pause_splits = int_member(st, "pause_splits", -1);
    s.forced_splits = int_member(st, "forced_splits", -1);
    s.live_skips = int_member(st, "live_skips", -1);
    s.step_ms = int_member(st, "step_ms", -1);
    s.max_utterance_ms = int_member(st, "max_utterance_ms", -1);
    // Unlike the counters, a missing flag cannot be told from a false one.
    s.live = yyjson_get_bool(yyjson_obj_get(st, "live"));
    const char *g = yyjson_get_str(yyjson_obj_get(st, "gate"));
    s.gate = g ? g : "";
    const char *note = yyjson_get_str(yyjson_obj_get(st, "gate_note"));
    s.gate_note = note ? note : "";
    return s;
}

document read_document()
{
    char *text = tarnovox_read();
    document d = parse_document(text);
    tarnovox_free_string(text);
    return d;
}

document parse_document(const char *text)
{
    document d;
    if (!text)
        return d;
    // The text is kept before parsing, so a document that fails to parse can still be shown by a
    // test. The copy also lets read_document free the library's string.
    d.raw = text;
    yyjson_doc *doc = yyjson_read(d.raw.c_str(), d.raw.size(), 0);
    if (!doc)
        return d;
    yyjson_val *root = yyjson_doc_get_root(doc);
    yyjson_val *segs = yyjson_obj_get(root, "segments");
    yyjson_val *st = yyjson_obj_get(root, "stats");
    d.count = int_member(root, "count", -1);
    // Both the array and the stats object must be there before ok is set; otherwise no segment is
    // taken.
    if (yyjson_is_arr(segs) && yyjson_is_obj(st)) {
        d.ok = true;
        size_t i, n;
        yyjson_val *o;
        yyjson_arr_foreach(segs, i, n, o) {
            segment s;
            s.id = (int)int_member(o, "id", -1);
            s.t0_ms = int_member(o, "t0_ms", -1);
            s.t1_ms = int_member(o, "t1_ms", -1);
            const char *txt = yyjson_get_str(yyjson_obj_get(o, "text"));
            s.text = txt ? txt : "";
            s.latency_ms = int_member(o, "latency_ms", -1);
            s.final = yyjson_get_bool(yyjson_obj_get(o, "final"));
            d.segments.push_back(s);
        }
        d.stats = parse_stats(st);
    }
    yyjson_doc_free(doc);
    return d;
}

void transcript::take(const document &d)
{
    // A count that disagrees with the segments rejects the whole document: nothing of it reaches
    // all, committed or last. Thus committed holds one entry per good document, in reading order.
    if (!d.ok || d.count != (long long)d.segments.size()) {
        bad_documents++;
        return;
    }
    all.insert(all.end(), d.segments.begin(), d.segments.end());
    committed.push_back(d.stats.committed_t1_ms);
    last = d.stats;
}

std::vector<segment> transcript::finals() const
{
    std::vector<segment> out;
    for (const segment &s : all)
        if (s.final)
            out.push_back(s);
    return out;
}

std::string transcript::final_text() const
{
    std::string out;
    for (const segment &s : finals()) {
        if (!out.empty())
            out += ' ';
        out += s.text;
    }
    return out;
}

// The chunk must be above zero, or the offset would not advance through the samples. A write that
// takes fewer than n samples fails the test and leaves the function, with the rest unsent.
void feed(const std::vector<float> &pcm, transcript &t, bool realtime, int chunk)
{
    auto begin = std::chrono::steady_clock::now();
    for (size_t off = 0; off < pcm.size(); off += (size_t)chunk) {
        int n = (int)std::min<size_t>((size_t)chunk, pcm.size() - off);
        if (realtime) {
            // A chunk is due when its last sample would have been spoken: with chunks of 1600, the
            // second is written 200 ms after begin. Counting from begin keeps late wakeups from
            // adding up.
            auto due = begin + std::chrono::microseconds((long long)(off + n) * 1000000 / 16000);
            std::this_thread::sleep_until(due);
        }
        ASSERT_EQ(tarnovox_write(pcm.data() + off, n), n) << tarnovox_last_error();
        t.take(read_document());
    }
}

// Polls every 20 ms and keeps what each read returns. The scale can only lengthen the timeout: a
// value below 1, or one that is no number, counts as 1.
void drain(transcript &t, double timeout_s)
{
    /* memcheck runs decode tens of times slower */
    if (const char *scale = getenv("TARNOVOX_TEST_TIMEOUT_SCALE"))
        timeout_s *= atof(scale) > 1 ? atof(scale) : 1;
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds((long long)(timeout_s * 1000));
    for (;;) {
        document d = read_document();
        t.take(d);
        // Caught up means less than one step behind, not level: with a step of 500 ms, 499 ms may
        // still wait.
        if (d.ok && d.stats.audio_ms - d.stats.processed_ms < d.stats.step_ms)
            break;
        if (std::chrono::steady_clock::now() > until) {
            ADD_FAILURE() << "decode loop did not catch up";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The read must follow the stop, since stopping flushes the open utterance into a last final.
void stop_and_collect(transcript &t)
{
    tarnovox_stop();
    t.take(read_document());
}

// Makes "Don't stop, OK!" into "dont stop ok". A separator is only noted and written before the
// next kept character, so none leads or trails; an apostrophe vanishes without splitting its word.
std::string normalise(const std::string &text)
{
    std::string out;
    bool space = false;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c >= 0x80 || c == '\'') {
            if (space && !out.empty())
                out += ' ';
            space = false;
            if (c != '\'')
                out += (char)std::tolower(c);
        } else {
            space = true;
        }
    }
    return out;
}

static std::vector<std::string> words_of(const std::string &text)
{
    std::vector<std::string> out;
    std::string norm = normalise(text), w;
    // The added space closes the last word.
    for (char c : norm + " ") {
        if (c == ' ') {
            // An apostrophe standing alone, as in "a ' b", leaves two spaces in a row, which must
            // not count as an empty word.
            if (!w.empty())
                out.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    return out;
}

// Word-level edit distance over the reference length, with two rows instead of a full table. "a b
// c d" heard as "a x c" has one substitution and one deletion, so 0.5; extra words can push the
// rate above 1.
double word_error_rate(const std::string &ref, const std::string &hyp)
{
    std::vector<std::string> r = words_of(ref), h = words_of(hyp);
    std::vector<size_t> prev(h.size() + 1), cur(h.size() + 1);
    for (size_t j = 0; j <= h.size(); j++)
        prev[j] = j;
    for (size_t i = 1; i <= r.size(); i++) {
        cur[0] = i;
        for (size_t j = 1; j <= h.size(); j++) {
            size_t sub = prev[j - 1] + (r[i - 1] == h[j - 1] ? 0 : 1);
            cur[j] = std::min({sub, prev[j] + 1, cur[j - 1] + 1});
        }
        prev.swap(cur);
    }
    // After the swap the finished row is in prev. An empty reference would divide by zero, so it
    // scores 0 against empty text and 1 against anything else.
    return r.empty() ? (h.empty() ? 0.0 : 1.0) : (double)prev[h.size()] / (double)r.size();
}

scoped_env::scoped_env(const char *name, const char *value) : name_(name)
{
    const char *old = getenv(name);
    // Kept apart from the value, so that a variable once set to nothing is restored as such and
    // not removed. The value is copied because setenv may invalidate the pointer from getenv.
    had_ = old != nullptr;
    if (old)
        old_ = old;
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

scoped_env::~scoped_env()
{
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}
