/* Models and streams as a host sees them: the public header and the shared
 * library, the real model and speech. */
#include "support.h"
#include "tarnovox.h"

#include <gtest/gtest.h>
#include <yyjson.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Searched for as a substring of normalise()'s output, hence lower case without punctuation. A
// short phrase from the middle leaves room for small differences elsewhere in the transcript.
const char JFK_WORDS[] = "your country can do for you";
/* "quick brown" comes out "quick round" in some runs. */
const char FOX_WORDS[] = "quick";

/* Everything one stream delivered. */
struct stream_run {
    // Fed by every take(). Its last member holds the newest document's counters, which the feeding
    // loops compare to see how far the stream has got.
    transcript t;
    // Stays 0 if run_stream gives up early on a failed write, so a comparison with
    // TARNOVOX_E_STOPPED then fails too.
    int32_t stopped_write = 0;
    // Copied from the document read after the stop, so it also counts the decodes that the stop
    // itself caused.
    long long decodes = 0;
    std::vector<std::string> documents;  /* as read */
};

// Reads one document and adds it to t. The string belongs to the caller and goes back through
// tarnovox_free_string, so parsing and copying must come before that. A null text isn't pushed,
// because a std::string can't be built from a null pointer.
void take(tarnovox_stream *s, transcript &t, std::vector<std::string> *documents = nullptr)
{
    char *text = tarnovox_stream_read(s);
    t.take(parse_document(text));
    if (documents && text)
        documents->push_back(text);
    tarnovox_free_string(text);
}

/* Feeds pcm in 100 ms writes as fast as the stream takes them (never more
 * than ahead_ms ahead of its loop), or with realtime at the pace of speech,
 * then a second of silence, stops, reads the rest and tries one more
 * write. */
void run_stream(tarnovox_stream *s, const std::vector<float> &pcm, stream_run &r,
                bool realtime = false, long long ahead_ms = 1000)
{
    std::vector<float> all = pcm;
    std::vector<float> tail = silence(1.0);
    all.insert(all.end(), tail.begin(), tail.end());
    for (size_t at = 0; at < all.size(); at += 1600) {
        int32_t n = (int32_t)std::min<size_t>(1600, all.size() - at);
        ASSERT_EQ(tarnovox_stream_write(s, all.data() + at, n), n);
        if (realtime)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        take(s, r.t, &r.documents);
        for (int i = 0; i < 2000 && r.t.last.audio_ms - r.t.last.processed_ms > ahead_ms; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            take(s, r.t, &r.documents);
        }
    }
    tarnovox_stream_stop(s);
    take(s, r.t, &r.documents);
    float x = 0.0f;
    r.stopped_write = tarnovox_stream_write(s, &x, 1);
    r.decodes = r.t.last.decodes;
}

/* Runs every job's stream (its s, pcm and run) on a thread of its own, all
 * at once. */
template <typename Job, size_t N> void run_side_by_side(Job (&jobs)[N])
{
    // Each thread writes only to its own job's run, and the recordings are shared as const, so no
    // lock is needed.
    std::vector<std::thread> threads;
    // j refers to the array element itself, not to a copy. The array is the caller's and every
    // thread is joined below, so the reference outlives its use.
    for (Job &j : jobs)
        threads.emplace_back([&j] { run_stream(j.s, *j.pcm, j.run); });
    for (std::thread &t : threads)
        t.join();
}

// Shared base of the tests that need a real model. SetUp only finds the files; a test checks them
// with REQUIRE_FIXTURE, then calls load(), then create() for its streams. The fixture releases the
// model, but each test destroys its own streams.
class Objects : public testing::Test {
protected:
    // Doesn't load the model, so that a test can check the files first and choose its number of
    // decode slots.
    void SetUp() override
    {
        path_ = recognizer_path();
        jfk_ = read_audio(audio_file("jfk.wav"));
        fox_ = read_audio(generated_audio("fox.wav"));
    }
    // Also runs after a failed ASSERT, and with model_ still null in tests that never call load().
    void TearDown() override { tarnovox_model_release(model_); }

    /* Loads the model with the Silero model beside it, two decodes at once
     * on two threads each (the suite runs tests side by side), or on the
     * threads TARNOVOX_THREADS asks the suite for. */
    bool load(int32_t slots = 2)
    {
        tarnovox_model_params mp = tarnovox_model_default_params();
        mp.decode_slots = slots;
        const char *threads = getenv("TARNOVOX_THREADS");
        // atoi gives 0 for text that isn't a number, so "abc", "0" and "-3" all fall back to 2
        // threads, while "4" gives 4.
        mp.threads_per_decode = threads && atoi(threads) > 0 ? atoi(threads) : 2;
        tarnovox_error err;
        model_ = tarnovox_model_load(path_.c_str(), &mp, &err);
        // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
        // returns a value. The caller stops the test with ASSERT_TRUE(load()).
        EXPECT_NE(model_, nullptr) << err.text;
        return model_ != nullptr;
    }

    // Makes a stream on model_, so load() must have succeeded. The settings go in by name as text,
    // the way a host would pass them on from its configuration. A failure is recorded here and
    // null returned, which the tests then check for themselves.
    tarnovox_stream *create(const char *language, const char *gate)
    {
        tarnovox_params p = tarnovox_default_params();
        tarnovox_error err;
        EXPECT_EQ(tarnovox_params_set(&p, "language", language, &err), TARNOVOX_OK) << err.text;
        EXPECT_EQ(tarnovox_params_set(&p, "gate", gate, &err), TARNOVOX_OK) << err.text;
        tarnovox_stream *s = tarnovox_stream_create(model_, &p, &err);
        EXPECT_NE(s, nullptr) << err.text;
        return s;
    }

    // Kept as a member because load() passes its c_str().
    std::string path_;
    std::vector<float> jfk_, fox_;
    // The fixture's own reference. A test that releases it early must set it to null, or TearDown
    // would release it a second time.
    tarnovox_model *model_ = nullptr;
};

// The do and while (0) make the two checks one statement that takes a semicolon.
#define REQUIRE_FIXTURE()                         \
    do {                                          \
        REQUIRE_MODEL_AND_SPEECH(path_, jfk_);    \
        REQUIRE_MODEL_AND_SPEECH(path_, fox_);    \
    } while (0)

// Runs four streams at once on one model, covering the three gates and both recordings. Each
// transcript must hold its own recording's words and none of the other's, which would show up if
// streams shared audio or decoder state.
TEST_F(Objects, StreamsOnOneModelEachHearTheirOwnRecording)
{
    REQUIRE_FIXTURE();
    ASSERT_TRUE(load());
    // run_side_by_side uses s, pcm and run by these names; the other fields are for the checks
    // after it.
    struct job {
        const char *language, *gate;
        const std::vector<float> *pcm;
        const char *words, *not_words;
        tarnovox_stream *s;
        stream_run run;
    } jobs[] = {
        {"en", "silero", &jfk_, JFK_WORDS, FOX_WORDS, nullptr, {}},
        {"auto", "energy", &fox_, FOX_WORDS, "your country", nullptr, {}},
        {"en", "off", &fox_, FOX_WORDS, "your country", nullptr, {}},
        {"en", "energy", &jfk_, JFK_WORDS, FOX_WORDS, nullptr, {}},
    };
    // All streams exist before any is fed, so that their runs overlap.
    for (job &j : jobs)
        ASSERT_NE(j.s = create(j.language, j.gate), nullptr);
    run_side_by_side(jobs);
    for (job &j : jobs) {
        std::string text = normalise(j.run.t.final_text());
        SCOPED_TRACE(testing::Message() << j.language << " " << j.gate << ": " << text);
        EXPECT_NE(text.find(j.words), std::string::npos);
        EXPECT_EQ(text.find(j.not_words), std::string::npos) << "another stream's words";
        EXPECT_EQ(j.run.t.bad_documents, 0);
        EXPECT_EQ(j.run.stopped_write, TARNOVOX_E_STOPPED);
        EXPECT_GT(j.run.decodes, 0);
        tarnovox_error err;
        // run_stream ended with a write that was refused. That must not count as an error of the
        // stream itself.
        EXPECT_EQ(tarnovox_stream_last_error(j.s, &err), TARNOVOX_OK) << err.text;
        tarnovox_stream_destroy(j.s);
    }
}

/* The energy gate on what defeats a fixed level: quiet speech opens it;
 * a DC offset lets utterances end at the pauses; steady noise and clicks
 * never open it, so nothing is decoded. */
TEST_F(Objects, EnergyGateHearsQuietSpeechButNotNoiseOrClicks)
{
    REQUIRE_FIXTURE();
    ASSERT_TRUE(load());
    // A fixed seed gives the same noise on every run. The hiss and the clicks draw from the same
    // sequence, so changing the order in which they are made changes both.
    uint32_t seed = 7;
    // A linear congruential generator: the unsigned product wraps at 32 bits, which is well
    // defined. Bits 8 to 23 give 0 to 65535, scaled to -1 up to just under 1; 0x8000, for example,
    // gives 0.
    auto noise = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        return (float)((seed >> 8) & 0xffff) / 32768.0f - 1.0f;
    };
    float peak = 0.0f;
    for (float v : jfk_)
        peak = std::max(peak, std::fabs(v));
    // The hiss and the clicks are 6 s each, 96000 samples; quiet and offset start empty and grow
    // to the length of the recording.
    std::vector<float> quiet, offset, hiss(6 * 16000), clicks(6 * 16000, 0.0f);
    for (float v : jfk_) {
        quiet.push_back(v * 0.0316f / peak);  /* peak at -30 dBFS */
        // Clamped to full scale, so a sample of 0.9 becomes 1.0 and not 1.2.
        offset.push_back(std::min(1.0f, std::max(-1.0f, v + 0.3f)));
    }
    // Uniform noise between -1 and 1 has an RMS of about 0.577, and 0.0548 times that is 0.0316,
    // which is -30 dBFS.
    for (float &v : hiss)
        v = 0.0548f * noise();  /* white, -30 dBFS RMS */
    for (size_t i = 0; i < clicks.size(); i++) {
        // At 16 kHz, 2800 samples are 175 ms and 128 are 8 ms. The factor falls from 0.6 at the
        // start of a click to 0.3 at sample 64 and almost 0 at its end.
        size_t at = i % 2800;  /* 8 ms dying away, every 175 ms */
        if (at < 128)
            clicks[i] = 0.6f * noise() * (1.0f - (float)at / 128.0f);
    }
    struct job {
        const char *what;
        const std::vector<float> *pcm;
        const char *words;  /* null: no speech, so no decode */
        // Three for the DC offset, since finding the words isn't enough there: a gate that the
        // offset held open would still decode them, but not end utterances at the pauses.
        int min_finals;
        tarnovox_stream *s;
        stream_run run;
    } jobs[] = {
        {"quiet speech", &quiet, JFK_WORDS, 1, nullptr, {}},
        {"a DC offset of 0.3", &offset, JFK_WORDS, 3, nullptr, {}},
        {"white noise at -30 dBFS", &hiss, nullptr, 0, nullptr, {}},
        {"clicks", &clicks, nullptr, 0, nullptr, {}},
    };
    for (job &j : jobs)
        ASSERT_NE(j.s = create("en", "energy"), nullptr);
    run_side_by_side(jobs);
    for (job &j : jobs) {
        std::string text = normalise(j.run.t.final_text());
        SCOPED_TRACE(testing::Message() << j.what << ": " << text);
        if (j.words) {
            EXPECT_NE(text.find(j.words), std::string::npos);
            EXPECT_GE((int)j.run.t.finals().size(), j.min_finals) << "utterances end at pauses";
        } else {
            // Stricter than the empty text below, which a decode that found no words would also
            // give.
            EXPECT_EQ(j.run.decodes, 0);
            EXPECT_EQ(text, "");
        }
        tarnovox_stream_destroy(j.s);
    }
}

// The host's release gives up only its own reference. Each stream holds one too, so the model must
// go on working until the last stream is destroyed.
TEST_F(Objects, ModelReleasedBeforeItsStreams)
{
    REQUIRE_FIXTURE();
    ASSERT_TRUE(load());
    tarnovox_stream *a = create("en", "silero");
    tarnovox_stream *b = create("en", "energy");
    ASSERT_TRUE(a && b);
    tarnovox_model_release(model_);
    // Keeps TearDown from releasing the model again.
    model_ = nullptr;
    stream_run r;
    // Only a is fed. b is there to hold a reference, so that destroying a isn't yet the end of the
    // model.
    run_stream(a, jfk_, r);
    EXPECT_NE(normalise(r.t.final_text()).find(JFK_WORDS), std::string::npos)
        << r.t.final_text();
    tarnovox_stream_destroy(a);
    tarnovox_stream_destroy(b);  /* the last reference: the weights go here */
}

TEST_F(Objects, StopOfOneStreamWhileAnotherDecodes)
{
    REQUIRE_FIXTURE();
    ASSERT_TRUE(load(1));  /* one slot: the stop's finals wait behind the other's decodes */
    tarnovox_stream *busy = create("en", "off");
    tarnovox_stream *quick = create("en", "silero");
    ASSERT_TRUE(busy && quick);
    // The recording three times over, which keeps the other stream decoding for long enough to
    // overlap the stop. The copies come from jfk_, since a vector can't insert a range of itself.
    std::vector<float> three(jfk_);
    for (int i = 0; i < 2; i++)
        three.insert(three.end(), jfk_.begin(), jfk_.end());
    stream_run busy_run;
    // Writes busy_run from another thread, so nothing here may look at it before the join.
    std::thread other([&] { run_stream(busy, three, busy_run); });
    // The whole recording goes in as one write and must be accepted in full, which leaves the stop
    // a lot of audio to drain.
    ASSERT_EQ(tarnovox_stream_write(quick, jfk_.data(), (int32_t)jfk_.size()),
              (int32_t)jfk_.size());
    tarnovox_stream_stop(quick);  /* drains all of jfk while the other decodes */
    transcript t;
    // One read is enough, since the stop returns only when the finals are ready.
    take(quick, t);
    other.join();
    EXPECT_NE(normalise(t.final_text()).find(JFK_WORDS), std::string::npos) << t.final_text();
    EXPECT_EQ(t.last.processed_ms, 0) << "a stopped stream gives back its audio";
    EXPECT_EQ(normalise(busy_run.t.final_text()).find(FOX_WORDS), std::string::npos);
    EXPECT_NE(normalise(busy_run.t.final_text()).find("your country"), std::string::npos)
        << busy_run.t.final_text();
    tarnovox_stream_destroy(quick);
    tarnovox_stream_destroy(busy);
}

/* The segments of a stream's documents with what result_detail adds:
 * checks that every segment has it whole and consistent, and returns the
 * finals' languages. */
std::vector<std::string> check_detail(const std::vector<std::string> &documents)
{
    // Only finals add their language. Live segments go through the same checks but are left out of
    // the result.
    std::vector<std::string> languages;
    // Counted so that documents without a single segment fail at the end instead of passing with
    // nothing checked.
    int segments = 0;
    for (const std::string &d : documents) {
        yyjson_doc *doc = yyjson_read(d.c_str(), d.size(), 0);
        EXPECT_NE(doc, nullptr) << d;
        // EXPECT doesn't leave the function, so a document that can't be parsed has to be skipped
        // here.
        if (!doc)
            continue;
        yyjson_val *arr = yyjson_obj_get(yyjson_doc_get_root(doc), "segments");
        size_t i, n;
        yyjson_val *seg;
        yyjson_arr_foreach(arr, i, n, seg)
        {
            segments++;
            std::string text = yyjson_get_str(yyjson_obj_get(seg, "text"));
            SCOPED_TRACE(text);
            long long t0 = yyjson_get_sint(yyjson_obj_get(seg, "t0_ms"));
            long long t1 = yyjson_get_sint(yyjson_obj_get(seg, "t1_ms"));
            yyjson_val *language = yyjson_obj_get(seg, "language");
            yyjson_val *p = yyjson_obj_get(seg, "p");
            yyjson_val *words = yyjson_obj_get(seg, "words");
            // The types are checked first, because yyjson's getters give 0 or null for a value of
            // another type and the checks below would then mislead. The continue moves on to the
            // next segment, and the document is still freed after the loop.
            if (!yyjson_is_str(language) || !yyjson_is_num(p) || !yyjson_is_arr(words)) {
                ADD_FAILURE() << "a segment without its detail: " << d;
                continue;
            }
            // A segment's p must be above 0, while a single word's may be exactly 0.
            EXPECT_GT(yyjson_get_num(p), 0.0);
            EXPECT_LE(yyjson_get_num(p), 1.0);
            if (yyjson_get_bool(yyjson_obj_get(seg, "final")))
                languages.push_back(yyjson_get_str(language));
            std::string joined;
            // Starting from t0 holds the first word to the segment's start by the same check that
            // keeps later words in order.
            long long before = t0;
            size_t k, m;
            yyjson_val *w;
            yyjson_arr_foreach(words, k, m, w)
            {
                // A single space goes before each word but the first, so "your" and "country" give
                // "your country".
                joined += (k ? " " : "") + std::string(yyjson_get_str(yyjson_obj_get(w, "text")));
                long long a = yyjson_get_sint(yyjson_obj_get(w, "t0_ms"));
                long long b = yyjson_get_sint(yyjson_obj_get(w, "t1_ms"));
                EXPECT_GE(a, before) << "word " << k << " starts after the one before";
                EXPECT_LE(a, b);
                EXPECT_LE(b, t1) << "word " << k << " ends inside its segment";
                double wp = yyjson_get_num(yyjson_obj_get(w, "p"));
                EXPECT_TRUE(wp >= 0.0 && wp <= 1.0) << wp;
                // The next word may start exactly where this one ends but not earlier: 100-300
                // then 300-450 passes, 100-300 then 290-450 fails.
                before = b;
            }
            EXPECT_EQ(joined, text) << "the words make up the text";
        }
        // Frees the strings that the getters pointed into; what is kept has been copied into
        // std::string by now.
        yyjson_doc_free(doc);
    }
    EXPECT_GT(segments, 0);
    return languages;
}

// With the language left on auto, English and German speech must each be recognised as such in
// every final, and check_detail goes through the words and confidences on the way.
TEST_F(Objects, ResultDetailGivesEachSegmentItsLanguageConfidenceAndWords)
{
    REQUIRE_FIXTURE();
    std::vector<float> german = read_audio(generated_audio("german.wav"));
    REQUIRE_MODEL_AND_SPEECH(path_, german);
    ASSERT_TRUE(load());
    struct row {
        const std::vector<float> *pcm;
        const char *language;
    } rows[] = {{&jfk_, "en"}, {&german, "de"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.language);
        tarnovox_params p = tarnovox_default_params();
        p.result_detail = 1;  /* language auto, the default */
        tarnovox_error err;
        tarnovox_stream *s = tarnovox_stream_create(model_, &p, &err);
        ASSERT_NE(s, nullptr) << err.text;
        stream_run run;
        run_stream(s, *r.pcm, run);
        // Can go before the checks, since run holds its own copies of the documents.
        tarnovox_stream_destroy(s);
        std::vector<std::string> languages = check_detail(run.documents);
        // Without finals the loop below would check nothing and pass.
        ASSERT_FALSE(languages.empty());
        for (const std::string &l : languages)
            EXPECT_EQ(l, r.language) << run.t.final_text();
    }
}

/* Translation gives English words for German speech; a prompt spells the
 * name it holds as it does, which the recogniser spells otherwise. Fed at
 * the pace of speech: fed faster, the loop falls behind and its finals
 * come greedily from other windows, "tarnavox" in one run of two. */
TEST_F(Objects, TranslateAndPromptChangeTheWords)
{
    REQUIRE_FIXTURE();
    std::vector<float> german = read_audio(generated_audio("no-time.wav"));
    std::vector<float> names = read_audio(generated_audio("names.wav"));
    REQUIRE_MODEL_AND_SPEECH(path_, german);
    REQUIRE_MODEL_AND_SPEECH(path_, names);
    ASSERT_TRUE(load());
    // The rows work in pairs: the first of each is the control, showing that the words looked for
    // don't turn up without the setting. A null in words or not_words means that side isn't
    // checked.
    struct row {
        const char *what;
        const std::vector<float> *pcm;
        const char *language, *translate, *prompt;
        const char *words, *not_words;
    } rows[] = {
        {"German as it is", &german, "de", "0", "", "zeit", "time"},
        {"German translated", &german, "de", "1", "", "no time", "zeit"},
        {"names without a prompt", &names, "en", "0", "", nullptr, "tarnovox"},
        {"names with a prompt", &names, "en", "0", "Tarnovox, Kubrix.", "tarnovox", nullptr},
    };
    for (const row &r : rows) {
        tarnovox_params p = tarnovox_default_params();
        tarnovox_error err;
        ASSERT_EQ(tarnovox_params_set(&p, "language", r.language, &err), TARNOVOX_OK);
        ASSERT_EQ(tarnovox_params_set(&p, "translate", r.translate, &err), TARNOVOX_OK);
        ASSERT_EQ(tarnovox_params_set(&p, "prompt", r.prompt, &err), TARNOVOX_OK);
        tarnovox_stream *s = tarnovox_stream_create(model_, &p, &err);
        ASSERT_NE(s, nullptr) << err.text;
        stream_run run;
        // The true asks for writes at the pace of speech.
        run_stream(s, *r.pcm, run, true);
        tarnovox_stream_destroy(s);
        std::string text = normalise(run.t.final_text());
        SCOPED_TRACE(testing::Message() << r.what << ": " << text);
        // The guard is needed because std::string::find can't take a null pointer.
        if (r.words) {
            EXPECT_NE(text.find(r.words), std::string::npos);
        }
        if (r.not_words) {
            EXPECT_EQ(text.find(r.not_words), std::string::npos);
        }
    }
}

/* A host compiled against an earlier header passes the shorter struct: it
 * works, the fields it lacks take their defaults, and nothing is read or
 * written past its end. */
TEST_F(Objects, AStructOfAnEarlierSizeGetsTheNewerFieldsDefaults)
{
    REQUIRE_FIXTURE();
    ASSERT_TRUE(load());
    struct row {
        size_t size;
        const char *past;  /* a setting past its end */
    } rows[] = {
        {offsetof(tarnovox_params, beam), "beam"},
        {offsetof(tarnovox_params, result_detail), "translate"},
        {offsetof(tarnovox_params, live_min_ms), "live_min_ms"},
        {offsetof(tarnovox_params, final_full_context), "final_full_context"},
        {offsetof(tarnovox_params, finals_prompt_gap_ms), "finals_prompt_gap_ms"},
        {offsetof(tarnovox_params, commit_agreed_ms), "commit_agreed_ms"},
        {offsetof(tarnovox_params, live_model), "live_model"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "ending before " << r.past);
        unsigned char buf[sizeof(tarnovox_params)];
        memset(buf, 0x7f, sizeof buf);
        tarnovox_params d = tarnovox_default_params();
        d.size = (uint32_t)r.size;
        memcpy(buf, &d, r.size);
        tarnovox_params *old = reinterpret_cast<tarnovox_params *>(buf);
        tarnovox_error err;
        EXPECT_EQ(tarnovox_params_set(old, "gate", "energy", &err), TARNOVOX_OK) << err.text;
        EXPECT_EQ(tarnovox_params_set(old, r.past, "1", &err), TARNOVOX_E_ARGUMENT);
        char got[16];
        EXPECT_EQ(tarnovox_params_get(old, r.past, got, sizeof got, &err), TARNOVOX_E_ARGUMENT);
        for (size_t i = r.size; i < sizeof buf; i++)
            ASSERT_EQ(buf[i], 0x7f) << "written past the struct at " << i;
        /* The bytes past it, were they read, would be an out-of-range beam,
         * live_min_ms or final_full_context. The first size also runs the
         * recording. */
        tarnovox_stream *s = tarnovox_stream_create(model_, old, &err);
        ASSERT_NE(s, nullptr) << err.text;
        if (r.size == rows[0].size) {
            stream_run run;
            run_stream(s, jfk_, run);
            EXPECT_NE(normalise(run.t.final_text()).find(JFK_WORDS), std::string::npos)
                << run.t.final_text();
        }
        tarnovox_stream_destroy(s);
    }
}

/* A 0.3 s "yes" that ends inside a step: with live_min_ms 800 its only
 * result is the final; with 400 the step that ends while it is open also
 * gives a live result. The audio goes in one step at a time, each once the
 * loop has taken the one before, so that however slow the build the loop
 * never has audio waiting (which would leave the live decode out) nor
 * sees past the step's end (where the quiet after the word would). */
TEST_F(Objects, LiveMinMsSetsTheShortestUtteranceWithALiveResult)
{
    std::vector<float> yes = read_audio(generated_audio("one-word.wav"));
    REQUIRE_MODEL_AND_SPEECH(path_, yes);
    ASSERT_TRUE(load());
    for (const char *ms : {"800", "400"}) {
        SCOPED_TRACE(testing::Message() << "live_min_ms " << ms);
        tarnovox_params p = tarnovox_default_params();
        tarnovox_error err;
        ASSERT_EQ(tarnovox_params_set(&p, "language", "en", &err), TARNOVOX_OK) << err.text;
        ASSERT_EQ(tarnovox_params_set(&p, "live_min_ms", ms, &err), TARNOVOX_OK) << err.text;
        tarnovox_stream *s = tarnovox_stream_create(model_, &p, &err);
        ASSERT_NE(s, nullptr) << err.text;
        transcript t;
        // 8000 samples are one step of 500 ms.
        for (size_t at = 0; at < yes.size(); at += 8000) {
            int32_t n = (int32_t)std::min<size_t>(8000, yes.size() - at);
            ASSERT_EQ(tarnovox_stream_write(s, yes.data() + at, n), n);
            take(s, t);
            // Waits until the loop has taken the step: with 1000 ms written and 500 processed it
            // goes on waiting, and at 1000 processed it stops. A shorter last piece, say 300 ms,
            // isn't waited for, because the stop below drains it. The limit is 12000 rounds of 5
            // ms, about a minute.
            for (int i = 0; i < 12000 && t.last.audio_ms - t.last.processed_ms >= 500; i++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                take(s, t);
            }
        }
        tarnovox_stream_stop(s);
        take(s, t);
        tarnovox_stream_destroy(s);
        // Fatal, because the next line takes the first final.
        ASSERT_EQ(t.finals().size(), 1u) << t.final_text();
        EXPECT_EQ(normalise(t.finals()[0].text), "yes");
        // What was delivered and isn't final is a live result.
        size_t live = t.all.size() - t.finals().size();
        if (!strcmp(ms, "800"))
            EXPECT_EQ(live, 0u) << "too short for a live result: only the final";
        else
            EXPECT_GE(live, 1u) << "a live result while the word was open";
    }
}

TEST_F(Objects, FailuresCarryTheirCode)
{
    REQUIRE_FIXTURE();
    tarnovox_error err;
    EXPECT_EQ(tarnovox_model_load("/nonexistent/model.bin", nullptr, &err), nullptr);
    EXPECT_EQ(err.code, TARNOVOX_E_MODEL);
    EXPECT_STREQ(err.text,
                 "failed to load whisper model: /nonexistent/model.bin: No such file or directory");
    EXPECT_EQ(tarnovox_model_load(nullptr, nullptr, nullptr), nullptr) << "null err is allowed";

    tarnovox_model_params mp = tarnovox_model_default_params();
    mp.vad_model_path = "";  /* no Silero model */
    tarnovox_model *no_vad = tarnovox_model_load(path_.c_str(), &mp, &err);
    ASSERT_NE(no_vad, nullptr) << err.text;
    tarnovox_params p = tarnovox_default_params();
    /* gate auto, the default: the energy gate, and why */
    tarnovox_stream *fallback = tarnovox_stream_create(no_vad, &p, &err);
    ASSERT_NE(fallback, nullptr) << err.text;
    tarnovox_error note;
    EXPECT_EQ(tarnovox_stream_gate(fallback, &note), TARNOVOX_GATE_ENERGY);
    EXPECT_EQ(note.code, TARNOVOX_OK) << "no Silero model at all is no fault";
    EXPECT_STREQ(note.text, "VAD model (none) not used (no Silero model given); the energy "
                            "gate serves");
    tarnovox_stream_stop(fallback);
    EXPECT_EQ(tarnovox_stream_gate(fallback, nullptr), TARNOVOX_GATE_ENERGY)
        << "the gate it had, after stop";
    tarnovox_stream_destroy(fallback);
    EXPECT_EQ(tarnovox_stream_gate(nullptr, &note), TARNOVOX_E_ARGUMENT);
    /* gate silero insists */
    p.gate = TARNOVOX_GATE_SILERO;
    EXPECT_EQ(tarnovox_stream_create(no_vad, &p, &err), nullptr);
    EXPECT_EQ(err.code, TARNOVOX_E_VAD) << "no silent fall back to the energy gate";
    EXPECT_EQ(std::string(err.text).rfind("the Silero gate has no usable model: fetch it with "
                                          "'tarnovox-models get silero-v6.2.0' or set gate "
                                          "energy",
                                          0),
              0u)
        << "the text says what to do first: " << err.text;
    p.gate = TARNOVOX_GATE_ENERGY;
    tarnovox_stream *energy = tarnovox_stream_create(no_vad, &p, &err);
    EXPECT_NE(energy, nullptr) << err.text;
    tarnovox_stream_destroy(energy);

    struct row {
        const char *what;
        void (*spoil)(tarnovox_params &);
        int32_t code;
    } rows[] = {
        {"unknown language", [](tarnovox_params &q) { strcpy(q.language, "xx"); },
         TARNOVOX_E_LANGUAGE},
        {"a field out of range", [](tarnovox_params &q) { q.endpoint_ms = 5001; },
         TARNOVOX_E_ARGUMENT},
        {"a NaN threshold", [](tarnovox_params &q) { q.vad_threshold = NAN; },
         TARNOVOX_E_ARGUMENT},
        {"a struct of another size", [](tarnovox_params &q) { q.size -= 1; },
         TARNOVOX_E_ARGUMENT},
        {"an unterminated language", [](tarnovox_params &q) { memset(q.language, 'e', 32); },
         TARNOVOX_E_ARGUMENT},
    };
    for (const row &r : rows) {
        tarnovox_params q = tarnovox_default_params();
        q.gate = TARNOVOX_GATE_ENERGY;
        r.spoil(q);
        err.code = 0;
        EXPECT_EQ(tarnovox_stream_create(no_vad, &q, &err), nullptr) << r.what;
        EXPECT_EQ(err.code, r.code) << r.what << ": " << err.text;
    }
    EXPECT_EQ(tarnovox_stream_create(nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err.code, TARNOVOX_E_ARGUMENT);
    EXPECT_EQ(tarnovox_stream_write(nullptr, jfk_.data(), 10), TARNOVOX_E_ARGUMENT);
    EXPECT_EQ(tarnovox_stream_read(nullptr), nullptr);
    tarnovox_stream_stop(nullptr);
    tarnovox_stream_destroy(nullptr);
    tarnovox_model_release(no_vad);
}

/* An English-only model hears any speech as English: a stream asking it
 * for another language is refused, English and auto are taken, and its
 * words are English ones. */
TEST_F(Objects, AnEnglishOnlyModelTakesEnglishOrAutoOnly)
{
    std::string english = model_file("ggml-tiny.en-q5_1.bin");
    REQUIRE_MODEL_AND_SPEECH(english, jfk_);
    tarnovox_model_params mp = tarnovox_model_default_params();
    mp.decode_slots = 1;
    /* as load() takes them: the ThreadSanitizer run asks for one */
    const char *threads = getenv("TARNOVOX_THREADS");
    mp.threads_per_decode = threads && atoi(threads) > 0 ? atoi(threads) : 2;
    mp.vad_model_path = "";
    tarnovox_error err;
    model_ = tarnovox_model_load(english.c_str(), &mp, &err);
    ASSERT_NE(model_, nullptr) << err.text;
    struct row {
        const char *language;
        int32_t code;
    } rows[] = {{"de", TARNOVOX_E_LANGUAGE}, {"fr", TARNOVOX_E_LANGUAGE},
                {"en", TARNOVOX_OK},        {"auto", TARNOVOX_OK}};
    for (const row &r : rows) {
        tarnovox_params p = tarnovox_default_params();
        p.gate = TARNOVOX_GATE_ENERGY;
        ASSERT_EQ(tarnovox_params_set(&p, "language", r.language, &err), TARNOVOX_OK) << err.text;
        tarnovox_stream *s = tarnovox_stream_create(model_, &p, &err);
        EXPECT_EQ(err.code, r.code) << r.language << ": " << err.text;
        if (r.code != TARNOVOX_OK) {
            EXPECT_EQ(s, nullptr);
            EXPECT_NE(std::string(err.text).find("hears English only"), std::string::npos)
                << err.text;
            continue;
        }
        ASSERT_NE(s, nullptr) << err.text;
        if (!strcmp(r.language, "en")) {
            EXPECT_EQ(tarnovox_stream_write(s, jfk_.data(), (int32_t)jfk_.size()),
                      (int32_t)jfk_.size());
            tarnovox_stream_stop(s);
            char *doc = tarnovox_stream_read(s);
            ASSERT_NE(doc, nullptr);
            EXPECT_NE(normalise(doc).find("fellow americans"), std::string::npos) << doc;
            tarnovox_free_string(doc);
        }
        tarnovox_stream_destroy(s);
    }
}

TEST(Settings, TableParsesAndChecksEveryValue)
{
    static const std::string longest(1000, 'k'), too_long(1001, 'k');
    struct row {
        const char *name, *value;
        int code;
        const char *stored;  /* as tarnovox_params_get gives it back */
    } rows[] = {
        {"endpoint_ms", "0", TARNOVOX_OK, "0"},
        {"endpoint_ms", "5000", TARNOVOX_OK, "5000"},
        {"endpoint_ms", "5001", TARNOVOX_E_ARGUMENT, nullptr},
        {"endpoint_ms", "-1", TARNOVOX_E_ARGUMENT, nullptr},
        {"endpoint_ms", "300ms", TARNOVOX_E_ARGUMENT, nullptr},
        {"endpoint_ms", "", TARNOVOX_E_ARGUMENT, nullptr},
        {"max_utterance_ms", "4294968296", TARNOVOX_E_ARGUMENT, nullptr},
        {"step_ms", "50", TARNOVOX_OK, "50"},
        {"step_ms", "49", TARNOVOX_E_ARGUMENT, nullptr},
        {"vad_threshold", "0.25", TARNOVOX_OK, "0.25"},
        {"vad_threshold", "nan", TARNOVOX_E_ARGUMENT, nullptr},
        {"vad_threshold", "1.5", TARNOVOX_E_ARGUMENT, nullptr},
        {"energy_threshold", "1e-3", TARNOVOX_OK, "0.001"},
        {"split_context", "yes", TARNOVOX_OK, "1"},
        {"split_context", "0", TARNOVOX_OK, "0"},
        {"split_context", "2", TARNOVOX_E_ARGUMENT, nullptr},
        {"gate", "energy", TARNOVOX_OK, "energy"},
        {"gate", "OFF", TARNOVOX_OK, "off"},
        {"gate", "webrtc", TARNOVOX_E_ARGUMENT, nullptr},
        {"language", "de", TARNOVOX_OK, "de"},
        {"language", "auto", TARNOVOX_OK, "auto"},
        {"language", "xx", TARNOVOX_E_LANGUAGE, nullptr},
        /* codes and names in any case, kept as the code */
        {"language", "german", TARNOVOX_OK, "de"},
        {"language", "EN", TARNOVOX_OK, "en"},
        {"language", "French", TARNOVOX_OK, "fr"},
        {"language", "AUTO", TARNOVOX_OK, "auto"},
        {"language", "", TARNOVOX_E_ARGUMENT, nullptr},
        {"language", "englishenglishenglishenglishengl", TARNOVOX_E_ARGUMENT, nullptr},
        {"max_tokens", "0", TARNOVOX_E_ARGUMENT, nullptr},
        {"result_detail", "1", TARNOVOX_OK, "1"},
        {"translate", "on", TARNOVOX_OK, "1"},
        {"prompt", "Kubrix, Tarnovox, \xC3\xA9t\xC3\xA9.", TARNOVOX_OK,
         "Kubrix, Tarnovox, \xC3\xA9t\xC3\xA9."},
        {"prompt", "", TARNOVOX_OK, ""},
        {"prompt", longest.c_str(), TARNOVOX_OK, nullptr},
        {"prompt", too_long.c_str(), TARNOVOX_E_ARGUMENT, nullptr},
        {"prompt", "cut \xC3", TARNOVOX_E_ARGUMENT, nullptr},
        {"prompt", "bad \xFF byte", TARNOVOX_E_ARGUMENT, nullptr},
        {"live_min_ms", "100", TARNOVOX_OK, "100"},
        {"live_min_ms", "99", TARNOVOX_E_ARGUMENT, nullptr},
        {"live_min_ms", "5001", TARNOVOX_E_ARGUMENT, nullptr},
        {"no_such_setting", "1", TARNOVOX_E_ARGUMENT, nullptr},
        {"TARNOVOX_ENDPOINT_MS", "300", TARNOVOX_E_ARGUMENT, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.name << "=\"" << r.value << "\"");
        tarnovox_params p = tarnovox_default_params();
        tarnovox_params before = p;
        tarnovox_error err;
        EXPECT_EQ(tarnovox_params_set(&p, r.name, r.value, &err), r.code) << err.text;
        EXPECT_EQ(err.code, r.code);
        if (r.code != TARNOVOX_OK) {
            EXPECT_EQ(memcmp(&p, &before, sizeof p), 0) << "a refused value changes nothing";
            EXPECT_NE(std::string(err.text).find(r.name), std::string::npos) << err.text;
            continue;
        }
        char got[1024];
        ASSERT_EQ(tarnovox_params_get(&p, r.name, got, sizeof got, &err), TARNOVOX_OK);
        EXPECT_STREQ(got, r.stored ? r.stored : r.value);
    }
    tarnovox_error err;
    tarnovox_params p = tarnovox_default_params();
    tarnovox_params_set(&p, "endpoint_ms", "9", &err);
    EXPECT_EQ(tarnovox_params_set(&p, "endpoint_ms", "abc", &err), TARNOVOX_E_ARGUMENT);
    EXPECT_STREQ(err.text, "endpoint_ms: 'abc' is not an integer from 0 to 5000");
    EXPECT_EQ(tarnovox_params_set(nullptr, "gate", "off", nullptr), TARNOVOX_E_ARGUMENT);
}

TEST(Settings, DefaultsAreTheHostsAndTheTableListsThem)
{
    tarnovox_params p = tarnovox_default_params();
    EXPECT_EQ(p.size, sizeof p);
    EXPECT_EQ(p.max_utterance_ms, 10000);
    EXPECT_EQ(p.endpoint_ms, 300);
    EXPECT_EQ(p.sparse_live_ms, 2500);
    EXPECT_EQ(p.gate, TARNOVOX_GATE_AUTO);
    EXPECT_STREQ(p.language, "auto");
    EXPECT_EQ(p.live_min_ms, 800);
    ASSERT_GT(tarnovox_params_count(), 0);
    EXPECT_EQ(tarnovox_params_info(-1), nullptr);
    EXPECT_EQ(tarnovox_params_info(tarnovox_params_count()), nullptr);
    for (int32_t i = 0; i < tarnovox_params_count(); i++) {
        const tarnovox_setting_info *s = tarnovox_params_info(i);
        ASSERT_NE(s, nullptr);
        SCOPED_TRACE(s->name);
        EXPECT_GT(strlen(s->help), 10u);
        /* the listed default is what the default params hold */
        tarnovox_params q = tarnovox_default_params();
        tarnovox_error err;
        ASSERT_EQ(tarnovox_params_set(&q, s->name, s->default_value, &err), TARNOVOX_OK)
            << err.text;
        EXPECT_EQ(memcmp(&p, &q, sizeof p), 0);
        char got[64];
        ASSERT_EQ(tarnovox_params_get(&p, s->name, got, sizeof got, &err), TARNOVOX_OK);
        EXPECT_STREQ(got, s->default_value);
    }
}

TEST(Settings, EnvironmentOverlayReadsAsStartDoes)
{
    struct row {
        const char *var, *value, *name, *want;
    } rows[] = {
        {"TARNOVOX_ENDPOINT_MS", "450", "endpoint_ms", "450"},
        {"TARNOVOX_ENDPOINT_MS", "9999", "endpoint_ms", "300"},  /* out of range: kept */
        {"TARNOVOX_ENDPOINT_MS", "", "endpoint_ms", "300"},
        {"TARNOVOX_LANGUAGE", "de", "language", "de"},
        {"TARNOVOX_LANGUAGE", "German", "language", "de"},
        {"TARNOVOX_VAD", "off", "gate", "off"},
        {"TARNOVOX_GATE", "energy", "gate", "energy"},
        {"TARNOVOX_VAD_THRESHOLD", "nan", "vad_threshold", "0.5"},
        {"TARNOVOX_RESULT_DETAIL", "1", "result_detail", "1"},
        {"TARNOVOX_PROMPT", "Kubrix", "prompt", "Kubrix"},
        {"TARNOVOX_PROMPT", "bad \xFF byte", "prompt", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.var << "=\"" << r.value << "\"");
        scoped_env env(r.var, r.value);
        tarnovox_params p = tarnovox_default_params();
        tarnovox_params_from_env(&p);
        char got[64];
        ASSERT_EQ(tarnovox_params_get(&p, r.name, got, sizeof got, nullptr), TARNOVOX_OK);
        EXPECT_STREQ(got, r.want);
    }
    tarnovox_params_from_env(nullptr);
    {
        /* a prompt too long for the field is cut before a character */
        std::string e_acute;
        for (int i = 0; i < 600; i++)
            e_acute += "\xC3\xA9";
        scoped_env env("TARNOVOX_PROMPT", e_acute.c_str());
        tarnovox_params p = tarnovox_default_params();
        tarnovox_params_from_env(&p);
        EXPECT_EQ(std::string(p.prompt), e_acute.substr(0, 1000));
    }

    scoped_env threads("TARNOVOX_THREADS", "3"), vad("TARNOVOX_VAD_MODEL", "/v/vad.bin"),
        log("TARNOVOX_LOG", "1");
    tarnovox_model_params mp = tarnovox_model_default_params();
    tarnovox_model_params_from_env(&mp);
    EXPECT_EQ(mp.threads_per_decode, 3);
    EXPECT_STREQ(mp.vad_model_path, "/v/vad.bin");
    EXPECT_EQ(mp.keep_logs, 1);
    scoped_env too_many("TARNOVOX_THREADS", "257");
    mp = tarnovox_model_default_params();
    tarnovox_model_params_from_env(&mp);
    EXPECT_EQ(mp.threads_per_decode, 0);
    tarnovox_model_params_from_env(nullptr);
}

}  // namespace

/* A name found in no folder: the error names the folders searched, each
 * one whole, and counts those that do not fit in the error text. */
TEST(ModelFind, MissingNameNamesWholeFolders)
{
    const char *saved = getenv("TARNOVOX_MODEL_DIR");
    std::string keep = saved ? saved : "";
    for (size_t len : {20, 150, 240, 300}) {
        std::string dir = "/tmp/" + std::string(len, 'd');
        setenv("TARNOVOX_MODEL_DIR", dir.c_str(), 1);
        std::vector<std::string> folders;
        char f[4096];
        for (int i = 0; tarnovox_model_folder(i, f, sizeof f) == TARNOVOX_OK; i++)
            folders.push_back(f);
        ASSERT_GE(folders.size(), 2u);
        ASSERT_EQ(folders[0], dir);

        char path[512];
        tarnovox_error e{};
        ASSERT_EQ(tarnovox_model_find("base.en", path, sizeof path, &e), TARNOVOX_E_MODEL);
        std::string text = e.text;
        SCOPED_TRACE(text);
        const std::string head =
            "cannot find model 'base.en' (tarnovox-models get base.en fetches it) in ";
        ASSERT_EQ(text.compare(0, head.size(), head), 0);
        std::string rest = text.substr(head.size());
        size_t named = 0;
        for (; named < folders.size(); named++) {
            const std::string sep =
                named == 0 ? "" : named + 1 < folders.size() ? ", " : " or ";
            if (rest.compare(0, sep.size() + folders[named].size(), sep + folders[named]))
                break;
            rest = rest.substr(sep.size() + folders[named].size());
        }
        size_t left = folders.size() - named;
        if (left == 0)
            EXPECT_EQ(rest, "");
        else
            EXPECT_EQ(rest, (named ? " and " : "") + std::to_string(left) +
                                (named ? " more" : "") + (left == 1 ? " folder" : " folders"));
        /* the short folder fits; one longer than the text cannot */
        EXPECT_EQ(named > 0, len < 240);
    }
    if (saved)
        setenv("TARNOVOX_MODEL_DIR", keep.c_str(), 1);
    else
        unsetenv("TARNOVOX_MODEL_DIR");
}

namespace {

/* jfk.wav through a stream of the hosts' settings in English with the
 * gate given and fragment_wait_ms: its finals. */
std::vector<segment> jfk_finals(tarnovox_model *model, const std::vector<float> &jfk,
                                const char *gate, const char *wait)
{
    tarnovox_params p = tarnovox_default_params();
    tarnovox_error err;
    EXPECT_EQ(tarnovox_params_set(&p, "language", "en", &err), TARNOVOX_OK);
    EXPECT_EQ(tarnovox_params_set(&p, "gate", gate, &err), TARNOVOX_OK);
    EXPECT_EQ(tarnovox_params_set(&p, "fragment_wait_ms", wait, &err), TARNOVOX_OK) << err.text;
    tarnovox_stream *s = tarnovox_stream_create(model, &p, &err);
    EXPECT_NE(s, nullptr) << err.text;
    if (!s)
        return {};
    stream_run run;
    run_stream(s, jfk, run);
    tarnovox_stream_destroy(s);
    return run.t.finals();
}

/* jfk.wav's "ask not", 1.3 s between pauses of about a second (as the
 * gates hear them), is an utterance of its own at the 300 ms endpoint,
 * decoded alone. Waiting 1.5 s after a fragment that short decodes it with
 * what follows. */
TEST_F(Objects, AFragmentWaitsForTheSpeechAfterIt)
{
    REQUIRE_FIXTURE();
    ASSERT_TRUE(load());
    for (const char *gate : {"silero", "energy"}) {
        SCOPED_TRACE(gate);
        std::vector<segment> alone = jfk_finals(model_, jfk_, gate, "0");
        std::vector<segment> waited = jfk_finals(model_, jfk_, gate, "1500");
        ASSERT_FALSE(alone.empty());
        ASSERT_FALSE(waited.empty());
        /* the final that holds "country can do for you" also holds the
         * phrase before the pause once the fragment waits */
        auto holding = [](const std::vector<segment> &f) {
            for (const segment &s : f)
                if (normalise(s.text).find("country can do for you") != std::string::npos)
                    return normalise(s.text);
            return std::string();
        };
        std::string before = holding(alone), after = holding(waited);
        EXPECT_EQ(before.find("not"), std::string::npos) << "cut at the endpoint: " << before;
        EXPECT_NE(after.find("not what your country"), std::string::npos) << after;
        EXPECT_LT(waited.size(), alone.size());
        std::string all;
        for (const segment &s : waited)
            all += s.text + " ";
        EXPECT_LE(word_error_rate(
                      "and so my fellow americans ask not what your country can do for you "
                      "ask what you can do for your country",
                      all),
                  0.15)
            << all;
    }
}

}  // namespace

namespace {

/* A statistic of a stream document's text, or -1. */
long long stat_of(const std::string &document, const char *key)
{
    yyjson_doc *doc = yyjson_read(document.c_str(), document.size(), 0);
    if (!doc)
        return -1;
    yyjson_val *v = yyjson_obj_get(yyjson_obj_get(yyjson_doc_get_root(doc), "stats"), key);
    long long out = yyjson_is_int(v) ? yyjson_get_sint(v) : -1;
    yyjson_doc_free(doc);
    return out;
}

/* Four sentences with 0.15 s between them, where no endpoint falls: with
 * commit_agreed_ms the sentences the live decodes agree on become finals
 * while the speech goes on, cut in the pauses between them: every word
 * once, none lost or cut in two at a seam, the words' times inside their
 * finals. Each write waits for the loop to take the one before, so that no
 * live decode is left out for a loop behind, however busy the machine. */
TEST_F(Objects, SpeechWithoutPausesIsCommittedAsItsSentencesAgree)
{
    REQUIRE_FIXTURE();
    std::vector<float> pcm = read_audio(generated_audio("continuous-four.wav"));
    REQUIRE_MODEL_AND_SPEECH(path_, pcm);
    ASSERT_TRUE(load());
    const std::string ref =
        "the morning train was late again so everyone waited on the cold platform she opened "
        "the window and listened to the rain our team finished the report just before the "
        "meeting started please turn off the lights when you leave the room";
    tarnovox_params p = tarnovox_default_params();
    tarnovox_error err;
    ASSERT_EQ(tarnovox_params_set(&p, "language", "en", &err), TARNOVOX_OK);
    ASSERT_EQ(tarnovox_params_set(&p, "commit_agreed_ms", "600", &err), TARNOVOX_OK) << err.text;
    ASSERT_EQ(tarnovox_params_set(&p, "result_detail", "1", &err), TARNOVOX_OK);
    tarnovox_stream *s = tarnovox_stream_create(model_, &p, &err);
    ASSERT_NE(s, nullptr) << err.text;
    stream_run run;
    run_stream(s, pcm, run, /*realtime=*/false, /*ahead_ms=*/100);
    tarnovox_stream_destroy(s);
    ASSERT_FALSE(run.documents.empty());
    check_detail(run.documents);

    std::vector<segment> finals = run.t.finals();
    std::string all;
    for (const segment &f : finals)
        all += f.text + " ";
    SCOPED_TRACE(all);
    EXPECT_GE(stat_of(run.documents.back(), "agreed_commits"), 1);
    EXPECT_GE(finals.size(), 2u);
    /* the greedy live text the finals take mishears a word or a phrase
     * now and then ("endless and terrain"); a sentence lost or said twice
     * costs at least 9 of the 42 words */
    EXPECT_LE(word_error_rate(ref, all), 0.2);
    for (size_t i = 1; i < finals.size(); i++) {
        EXPECT_LE(finals[i - 1].t1_ms, finals[i].t0_ms);
        /* a word cut in two, or heard on both sides of the cut, shows at
         * the seam: the reference has no word twice in a row there */
        std::string before = normalise(finals[i - 1].text), after = normalise(finals[i].text);
        std::string last = before.substr(before.find_last_of(' ') + 1);
        std::string first = after.substr(0, after.find(' '));
        EXPECT_NE(last, first) << "said again at the seam";
        EXPECT_NE(ref.find(last + " " + first), std::string::npos)
            << "the seam '" << last << " | " << first << "' is not in the reference";
    }
}

/* live_model, by file or by name: the live results come from it and the
 * finals, from the stream's own model, hold the words; the stream keeps
 * both models when the host lets go of its own first. */
TEST_F(Objects, ALiveModelGivesTheLiveTextAndTheStreamsModelTheFinals)
{
    REQUIRE_FIXTURE();
    std::string live = model_file("ggml-tiny.en-q5_1.bin");
    REQUIRE_FILE(live);
    std::string folder = live.substr(0, live.rfind('/'));
    scoped_env dir("TARNOVOX_MODEL_DIR", folder.c_str());
    struct row {
        std::string live_model;
        bool release_first;
    } rows[] = {{live, false}, {"Tiny.en-q5_1", true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.live_model);
        if (!model_) {
            ASSERT_TRUE(load());
        }
        tarnovox_params p = tarnovox_default_params();
        tarnovox_error err;
        ASSERT_EQ(tarnovox_params_set(&p, "language", "en", &err), TARNOVOX_OK);
        ASSERT_EQ(tarnovox_params_set(&p, "live_model", r.live_model.c_str(), &err), TARNOVOX_OK)
            << err.text;
        tarnovox_stream *s = tarnovox_stream_create(model_, &p, &err);
        ASSERT_NE(s, nullptr) << err.text;
        if (r.release_first) {
            tarnovox_model_release(model_);
            model_ = nullptr;
        }
        stream_run run;
        run_stream(s, jfk_, run, /*realtime=*/false, /*ahead_ms=*/100);
        tarnovox_stream_destroy(s);
        ASSERT_FALSE(run.documents.empty());
        size_t live_results = 0;
        for (const segment &g : run.t.all)
            live_results += !g.final;
        EXPECT_GT(live_results, 0u);
        EXPECT_NE(normalise(run.t.final_text()).find(JFK_WORDS), std::string::npos)
            << run.t.final_text();
        const std::string &last = run.documents.back();
        EXPECT_GT(stat_of(last, "live_decodes"), 0);
        EXPECT_GT(stat_of(last, "final_decodes"), 0);
        /* each final is its own model's decode, or takes the text of the
         * decode ahead of it, which is counted with the finals' */
        EXPECT_GE(stat_of(last, "final_decodes"), (long long)run.t.finals().size());
    }
}

/* A live model that cannot be had fails the stream's creation with the
 * setting named: a missing file, an unknown name, a file that is no
 * model, an English-only model under another language. */
TEST_F(Objects, ALiveModelThatCannotServeFailsTheStream)
{
    REQUIRE_FIXTURE();
    std::string english = model_file("ggml-tiny.en-q5_1.bin");
    REQUIRE_FILE(english);
    ASSERT_TRUE(load());
    std::string wav = audio_file("jfk.wav");
    struct row {
        std::string live_model;
        const char *language;
        int32_t code;
    } rows[] = {
        {"/nonexistent/ggml-tiny.en.bin", "en", TARNOVOX_E_MODEL},
        {"tiny.en-q9", "en", TARNOVOX_E_MODEL},
        {wav, "en", TARNOVOX_E_MODEL},
        {english, "de", TARNOVOX_E_LANGUAGE},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.live_model);
        tarnovox_params p = tarnovox_default_params();
        tarnovox_error err;
        ASSERT_EQ(tarnovox_params_set(&p, "language", r.language, &err), TARNOVOX_OK);
        ASSERT_EQ(tarnovox_params_set(&p, "live_model", r.live_model.c_str(), &err), TARNOVOX_OK);
        tarnovox_stream *s = tarnovox_stream_create(model_, &p, &err);
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(err.code, r.code) << err.text;
        EXPECT_NE(std::string(err.text).find("live_model"), std::string::npos) << err.text;
        tarnovox_stream_destroy(s);
    }
}

}  // namespace
