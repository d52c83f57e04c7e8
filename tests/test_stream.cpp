/* Live transcription end to end through the exported calls: real models,
 * real and synthetic speech, the decode thread running. */
#include "support.h"

#include <tarnovox.h>

#include <chrono>
#include <cmath>
#include <set>
#include <thread>

namespace {

const char JFK_TEXT[] = "And so, my fellow Americans, ask not what your country can do for you, "
                       "ask what you can do for your country.";
const char FIRST_TEXT[] = "and so my fellow americans";
const char SECOND_TEXT[] = "what your country can do for you";
const char CONTINUOUS_TEXT[] = "what your country can do for you ask what you can do for your country";
/* Short windows cost the recogniser a word here and there. */
const double PHRASE_WER = 0.25;

#define START_STREAM(step, length)                                                   \
    std::string model_ = recognizer_path();                                          \
    REQUIRE_FILE(model_);                                                            \
    ASSERT_EQ(tarnovox_start(model_.c_str(), (step), (length)), 0) << tarnovox_last_error()

std::vector<float> audio_or_empty(const char *name, bool generated)
{
    std::string p = generated ? generated_audio(name) : audio_file(name);
    return p.empty() ? std::vector<float>() : read_audio(p);
}

#define LOAD_AUDIO(var, name, generated)                     \
    std::vector<float> var = audio_or_empty(name, generated); \
    if (var.empty())                                         \
        REQUIRE_FILE(std::string())

/* What every stream must keep, whatever the audio. */
void expect_well_formed(const transcript &t, long long audio_ms)
{
    EXPECT_EQ(t.bad_documents, 0);
    std::set<int> final_ids;
    int prev_id = 0;
    long long prev_t1 = 0;
    for (const segment &s : t.all) {
        EXPECT_GE(s.id, 1);
        EXPECT_GE(s.id, prev_id) << "ids rise in delivery order";
        prev_id = s.id;
        EXPECT_LE(s.t0_ms, s.t1_ms);
        EXPECT_GE(s.t0_ms, 0);
        EXPECT_LE(s.t1_ms, audio_ms);
        EXPECT_GE(s.latency_ms, 0);
        if (s.final) {
            EXPECT_TRUE(final_ids.insert(s.id).second) << "final result " << s.id << " twice";
            EXPECT_GE(s.t0_ms, prev_t1) << "a final starts after the previous one ended";
            prev_t1 = s.t1_ms;
        }
    }
    for (size_t i = 1; i < t.committed.size(); i++)
        EXPECT_GE(t.committed[i], t.committed[i - 1]) << "committed_t1_ms fell";
    if (!final_ids.empty()) {
        EXPECT_EQ(*final_ids.begin(), 1);
    }
}

/* Feeds the whole recording as fast as the stream takes it, stops (which
 * decodes what still waits), and checks what every stream must keep. */
transcript transcribe(const std::vector<float> &pcm)
{
    transcript t;
    feed(pcm, t);
    stop_and_collect(t);
    expect_well_formed(t, (long long)pcm.size() / 16);
    return t;
}

void expect_words(const std::string &text, const char *const *phrases, size_t n)
{
    std::string norm = normalise(text);
    for (size_t i = 0; i < n; i++)
        EXPECT_NE(norm.find(phrases[i]), std::string::npos)
            << "\"" << phrases[i] << "\" missing from \"" << norm << "\"";
}

TEST(Transcribe, JfkFedAsFastAsPossible)
{
    LOAD_AUDIO(pcm, "jfk.wav", false);
    START_STREAM(0, 0);
    transcript t = transcribe(pcm);
    EXPECT_LE(word_error_rate(JFK_TEXT, t.final_text()), 0.15) << t.final_text();
    EXPECT_EQ(t.last.final_segments, (long long)t.finals().size());
    EXPECT_EQ(t.last.gate, "off") << "after stop";
    EXPECT_GT(t.last.decodes, 0);
    EXPECT_GT(t.last.decode_avg_ms, -1);
}

TEST(Transcribe, JfkAtRealTimePace)
{
    LOAD_AUDIO(pcm, "jfk.wav", false);
    START_STREAM(0, 0);
    transcript t;
    feed(pcm, t, true);
    stop_and_collect(t);
    expect_well_formed(t, (long long)pcm.size() / 16);
    EXPECT_LE(word_error_rate(JFK_TEXT, t.final_text()), 0.15) << t.final_text();
    bool any_live = false;
    for (const segment &s : t.all)
        any_live |= !s.final;
    EXPECT_TRUE(any_live) << "live results while the speech went on";
    EXPECT_GT(t.last.lat_samples, 0);
}

struct gate_case {
    const char *name;
    const char *vad_model;  /* nullptr: the Silero model beside the recogniser */
};

class Gates : public testing::TestWithParam<gate_case> {};

TEST_P(Gates, PauseBetweenSentencesEndsTheUtterance)
{
    LOAD_AUDIO(pcm, "two-phrases.wav", true);
    scoped_env vm("TARNOVOX_VAD_MODEL", GetParam().vad_model);
    START_STREAM(0, 0);
    transcript t = transcribe(pcm);
    std::vector<segment> f = t.finals();
    ASSERT_EQ(f.size(), 2u) << t.final_text();
    EXPECT_EQ(f[0].id, 1);
    EXPECT_EQ(f[1].id, 2);
    EXPECT_LT(f[0].t1_ms, 3600) << "the first phrase ends before the pause does";
    EXPECT_GT(f[1].t0_ms, 3600) << "the second phrase begins after the pause";
    EXPECT_LE(word_error_rate(FIRST_TEXT, f[0].text), PHRASE_WER) << f[0].text;
    EXPECT_LE(word_error_rate(SECOND_TEXT, f[1].text), PHRASE_WER) << f[1].text;
    EXPECT_GT(t.last.vad_skips, 0);
}

/* No word of the two phrases twice across the finals, and none lost at a
 * cut: at most one missing, for the recogniser's own slips ("american"
 * for "americans" in some runs). */
void expect_each_word_once(const transcript &t, const std::string &what = "")
{
    std::string all = " " + normalise(t.final_text()) + " ";
    std::string words = std::string(FIRST_TEXT) + " " + SECOND_TEXT;
    size_t at = 0;
    int missing = 0;
    while (at < words.size()) {
        size_t end = words.find(' ', at);
        if (end == std::string::npos)
            end = words.size();
        std::string w = " " + words.substr(at, end - at) + " ";
        size_t first = all.find(w);
        missing += first == std::string::npos;
        if (first != std::string::npos) {
            EXPECT_EQ(all.find(w, first + 1), std::string::npos) << what << ":" << w << "twice in" << all;
        }
        at = end + 1;
    }
    EXPECT_LE(missing, 1) << what << ": words missing from" << all;
}

TEST_P(Gates, LengthCutLandsInThePauseBeforeTheLimit)
{
    /* 0.2 s between the phrases, about 2.1 s into the utterance; the limit
     * falls 0.8 s into the second phrase */
    LOAD_AUDIO(pcm, "gap-0.2.wav", true);
    scoped_env vm("TARNOVOX_VAD_MODEL", GetParam().vad_model);
    scoped_env limit("TARNOVOX_MAX_UTTERANCE_MS", "3000");
    START_STREAM(0, 0);
    transcript t = transcribe(pcm);
    std::vector<segment> f = t.finals();
    ASSERT_EQ(f.size(), 2u) << t.final_text();
    EXPECT_GE(f[0].t1_ms, 2400);
    EXPECT_LE(f[0].t1_ms, 2800) << "the cut is in the pause";
    expect_each_word_once(t, GetParam().name);
    EXPECT_EQ(t.last.pause_splits, 1);
    EXPECT_EQ(t.last.forced_splits, 0);
}

TEST_P(Gates, SilenceAndLowNoiseGiveNoResult)
{
    for (const char *file : {"silence.wav", "noise.wav"}) {
        LOAD_AUDIO(pcm, file, true);
        scoped_env vm("TARNOVOX_VAD_MODEL", GetParam().vad_model);
        START_STREAM(0, 0);
        transcript t = transcribe(pcm);
        EXPECT_TRUE(t.all.empty()) << file << ": " << t.all.front().text;
        EXPECT_EQ(t.last.decodes, 0) << file;
        EXPECT_EQ(t.last.vad_skips, t.last.steps) << file;
    }
}

INSTANTIATE_TEST_SUITE_P(Transcribe, Gates,
                         testing::Values(gate_case{"silero", nullptr},
                                         gate_case{"energy", "/nonexistent/vad.bin"}),
                         [](const testing::TestParamInfo<gate_case> &i) { return i.param.name; });

TEST(Transcribe, WithoutGateUtterancesEndOnlyAtTheLimitAndAtStop)
{
    LOAD_AUDIO(pcm, "two-phrases.wav", true);
    scoped_env off("TARNOVOX_VAD", "0");
    START_STREAM(0, 0);
    transcript t = transcribe(pcm);
    std::vector<segment> f = t.finals();
    /* 8.3 s of audio: cut in the pause before 5000 ms, the rest flushed at
     * stop. Where in the 1.5 s pause the cut lands decides whether the rest
     * passes the limit too and loses its silent tail to a second cut (seen
     * when the stream fell behind and stop drained most of the audio), so
     * every utterance but the last must have ended at a cut. */
    ASSERT_EQ(f.size(), 2u) << t.final_text();
    EXPECT_EQ(t.last.vad_skips, 0);
    EXPECT_EQ(t.last.pause_splits + t.last.forced_splits, t.last.next_id - 2);
    for (size_t i = 0; i < f.size(); i++) {
        EXPECT_EQ(f[i].id, (int)i + 1);
        EXPECT_LE(f[i].t1_ms, 5000 * (long long)(i + 1));
    }
    EXPECT_LE(word_error_rate(std::string(FIRST_TEXT) + " " + SECOND_TEXT, t.final_text()),
              PHRASE_WER)
        << t.final_text();
}

TEST(Transcribe, LongUtteranceIsSplitAndTheRestGetsTheNextId)
{
    LOAD_AUDIO(pcm, "continuous.wav", true);
    scoped_env limit("TARNOVOX_MAX_UTTERANCE_MS", "3000");
    START_STREAM(0, 0);
    transcript t = transcribe(pcm);
    std::vector<segment> f = t.finals();
    ASSERT_GE(f.size(), 2u) << t.final_text();
    for (size_t i = 0; i < f.size(); i++) {
        EXPECT_EQ(f[i].id, (int)i + 1);
        EXPECT_LE(f[i].t1_ms - f[i].t0_ms, 3000);
    }
    /* words at a cut may be lost or doubled, so allow a little more */
    EXPECT_LE(word_error_rate(CONTINUOUS_TEXT, t.final_text()), PHRASE_WER + 0.1) << t.final_text();
}

TEST(Endpoint, ShortPauseEndsTheUtteranceWithinTheStep)
{
    struct row {
        const char *file;
        const char *endpoint_ms;
        size_t finals;
    } rows[] = {
        /* 0.4 s of silence is never a whole silent step of 500 ms */
        {"gap-0.4.wav", nullptr, 1},
        {"gap-0.4.wav", "300", 2},
        {"gap-0.2.wav", "300", 1},
    };
    for (const row &r : rows) {
        LOAD_AUDIO(pcm, r.file, true);
        scoped_env ep("TARNOVOX_ENDPOINT_MS", r.endpoint_ms);
        START_STREAM(0, 0);
        transcript t = transcribe(pcm);
        std::vector<segment> f = t.finals();
        std::string what = std::string(r.file) + " endpoint " + (r.endpoint_ms ? r.endpoint_ms : "off");
        ASSERT_EQ(f.size(), r.finals) << what << " " << t.final_text();
        expect_each_word_once(t, what);
        if (f.size() == 2) {
            EXPECT_LE(word_error_rate(FIRST_TEXT, f[0].text), PHRASE_WER) << f[0].text;
            EXPECT_LE(f[0].t1_ms, 2900) << "the final ends in the pause";
        }
        /* steps stay 500 ms steps with an endpoint; stop takes the last
         * part of one as a step of its own without */
        EXPECT_LE(t.last.steps, ((long long)pcm.size() + 7999) / 8000);
        EXPECT_GE(t.last.steps, (long long)pcm.size() / 8000 - 1);
    }
}

TEST(Transcribe, AudioWaitingLeavesOutLiveDecodes)
{
    LOAD_AUDIO(pcm, "jfk.wav", false);
    for (const char *endpoint : {(const char *)nullptr, "300"}) {
        scoped_env ep("TARNOVOX_ENDPOINT_MS", endpoint);
        START_STREAM(0, 0);
        transcript t;
        feed(pcm, t);  /* all of it at once, faster than the loop decodes */
        drain(t);      /* the loop, not the stop, works through it */
        stop_and_collect(t);
        ASSERT_GE(t.finals().size(), 2u);
        EXPECT_GT(t.last.live_skips, 0);
        /* a final decode each, and live decodes only once nothing waited */
        EXPECT_LE(t.last.decodes, (long long)t.finals().size() + 2) << t.last.live_skips;
        EXPECT_LE(word_error_rate(JFK_TEXT, t.final_text()), 0.15) << t.final_text();
    }
}

TEST(Transcribe, StopDecodesAudioWrittenButNotYetTaken)
{
    LOAD_AUDIO(pcm, "jfk.wav", false);
    for (const char *endpoint : {(const char *)nullptr, "300"}) {
        scoped_env ep("TARNOVOX_ENDPOINT_MS", endpoint);
        START_STREAM(0, 0);
        ASSERT_EQ(tarnovox_write(pcm.data(), (int)pcm.size()), (int)pcm.size());
        transcript t;
        stop_and_collect(t);  /* at once: the loop has taken little or nothing */
        /* three pauses: three or four finals */
        EXPECT_GE(t.finals().size(), 3u) << t.final_text();
        EXPECT_LE(word_error_rate(JFK_TEXT, t.final_text()), 0.15) << t.final_text();
        EXPECT_EQ(t.last.lost_samples, 0);
        expect_well_formed(t, (long long)pcm.size() / 16);
    }
}

TEST(Transcribe, StopReturnsWhileAnotherThreadKeepsWriting)
{
    LOAD_AUDIO(pcm, "jfk.wav", false);
    START_STREAM(0, 0);
    ASSERT_EQ(tarnovox_write(pcm.data(), (int)pcm.size()), (int)pcm.size());
    /* jfk.wav over and over at 30 times real time, for at most a minute */
    std::atomic<bool> stopped{false}, writer_ended{false};
    std::atomic<long long> taken_during_stop{0};
    std::thread writer([&] {
        auto next = std::chrono::steady_clock::now();
        auto give_up = next + std::chrono::seconds(60);
        size_t at = 0;
        while (!stopped && std::chrono::steady_clock::now() < give_up) {
            int32_t n = tarnovox_write(pcm.data() + at, 1600);
            if (n == 1600 && !stopped)
                taken_during_stop += n;
            at = (at + 1600) % (pcm.size() - 1600);
            next += std::chrono::microseconds(100000 / 30);
            std::this_thread::sleep_until(next);
        }
        writer_ended = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tarnovox_stop();
    bool writer_still_going = !writer_ended;
    stopped = true;
    writer.join();
    EXPECT_TRUE(writer_still_going) << "the stop waited for the writer to give up";
    EXPECT_GT(taken_during_stop, 0) << "writes during the stop are taken";
    transcript t;
    t.take(read_document());
    /* the audio written before the stop is decoded */
    EXPECT_NE(normalise(t.final_text()).find("ask what you can do for your country"),
              std::string::npos)
        << t.final_text();
}

TEST(Transcribe, HostileSettingsAndSamplesStillGiveTheWords)
{
    LOAD_AUDIO(pcm, "jfk.wav", false);
    std::vector<float> loud = pcm;
    loud[16000 * 4] = 32767.0f;  /* an unscaled 16-bit sample, in a pause */
    loud[16000 * 6] = 1e30f;     /* and one absurd value inside a phrase */
    struct row {
        const char *what;
        int step_ms;
        const char *max_utterance_ms;
        const std::vector<float> *audio;
        double wer;
    } rows[] = {
        /* steps shorter than one Silero window */
        {"1 ms steps", 1, nullptr, &pcm, 0.5},
        {"10 ms steps", 10, nullptr, &pcm, 0.5},
        /* a step longer than the utterance limit: cut as often as needed
         * (1 s pieces cost words, but none of the speech is skipped) */
        {"1 s limit, 10 s steps", 10000, "1000", &pcm, 0.8},
        {"huge samples", 0, nullptr, &loud, 0.3},
    };
    for (const row &r : rows) {
        scoped_env limit("TARNOVOX_MAX_UTTERANCE_MS", r.max_utterance_ms);
        START_STREAM(r.step_ms, 0);
        transcript t;
        feed(*r.audio, t);
        stop_and_collect(t);
        /* blips of a few ms may open utterances that decode to nothing, so
         * the first final need not carry id 1 here */
        EXPECT_EQ(t.bad_documents, 0);
        std::set<int> ids;
        for (const segment &f : t.finals())
            EXPECT_TRUE(ids.insert(f.id).second) << "final " << f.id << " twice";
        EXPECT_GT(t.last.decodes, 0) << r.what;
        EXPECT_LE(word_error_rate(JFK_TEXT, t.final_text()), r.wer) << r.what << ": " << t.final_text();
    }
}

TEST(Transcribe, StopFlushesTheOpenUtterance)
{
    LOAD_AUDIO(pcm, "jfk.wav", false);
    START_STREAM(0, 0);
    /* "and so my fellow americans" without the pause after it: the last
     * 0.3 s are not a whole step, so the loop leaves the utterance open */
    std::vector<float> part(pcm.begin(), pcm.begin() + 16000 * 23 / 10);
    transcript t;
    feed(part, t);
    drain(t);
    EXPECT_TRUE(t.last.live) << "an utterance is open at stop";
    stop_and_collect(t);
    ASSERT_FALSE(t.finals().empty());
    const char *words[] = {"fellow americans"};
    expect_words(t.finals().back().text, words, 1);
    EXPECT_GE(t.last.committed_t1_ms, t.finals().back().t1_ms);
    EXPECT_FALSE(t.last.live);
}

TEST(Transcribe, StopDuringADecodeReturnsAfterThatStep)
{
    LOAD_AUDIO(pcm, "jfk.wav", false);
    scoped_env off("TARNOVOX_VAD", "0");
    scoped_env one("TARNOVOX_THREADS", "1");
    START_STREAM(0, 0);
    transcript t;
    feed(pcm, t);
    /* wait until the loop is inside its decodes, then stop at once */
    for (int i = 0; i < 500 && t.last.decodes < 1; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        t.take(read_document());
    }
    auto before = std::chrono::steady_clock::now();
    stop_and_collect(t);
    auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(took).count(), 60);
    expect_well_formed(t, (long long)pcm.size() / 16);
    EXPECT_FALSE(t.finals().empty());
    /* a start right after brings up a clean stream */
    ASSERT_EQ(tarnovox_start(model_.c_str(), 0, 0), 0);
    document d = read_document();
    EXPECT_EQ(d.count, 0);
    EXPECT_EQ(d.stats.next_id, 1);
    tarnovox_stop();
}

TEST(Transcribe, UnknownLanguageFailsTheStart)
{
    std::string model = recognizer_path();
    REQUIRE_FILE(model);
    scoped_env lang("TARNOVOX_LANGUAGE", "xx");
    EXPECT_EQ(tarnovox_start(model.c_str(), 0, 0), -1);
    EXPECT_STREQ(tarnovox_last_error(), "unknown language code: xx");
    float one = 0.0f;
    EXPECT_EQ(tarnovox_write(&one, 1), -1) << "no stream runs";
}

TEST(Transcribe, NonFiniteSamplesAreSurvived)
{
    LOAD_AUDIO(pcm, "jfk.wav", false);
    for (size_t i = 0; i < 4000; i += 3)
        pcm[i] = (i % 2) ? NAN : -INFINITY;
    START_STREAM(0, 0);
    transcript t = transcribe(pcm);
    const char *words[] = {"your country"};
    expect_words(t.final_text(), words, 1);
}

TEST(Transcribe, AudioFarFasterThanRealTimeOverflowsAndCatchesUp)
{
    LOAD_AUDIO(pcm, "jfk.wav", false);
    /* 41 s into a 25 s ring, in one call */
    std::vector<float> lots = silence(30.0);
    lots.insert(lots.end(), pcm.begin(), pcm.end());
    START_STREAM(0, 0);
    ASSERT_EQ(tarnovox_write(lots.data(), (int)lots.size()), (int)lots.size());
    transcript t;
    drain(t, 60);
    EXPECT_EQ(t.last.dropped_samples, (long long)lots.size() - 400000);
    EXPECT_EQ(t.last.processed_ms, t.last.audio_ms - t.last.audio_ms % 500);
    stop_and_collect(t);
    expect_well_formed(t, (long long)lots.size() / 16);
    ASSERT_FALSE(t.finals().empty());
    EXPECT_GE(t.finals().front().t0_ms, ((long long)lots.size() - 400000) / 16)
        << "results come only from audio the ring still held";
    EXPECT_LE(word_error_rate(JFK_TEXT, t.final_text()), 0.15) << t.final_text();
}

}  // namespace

namespace {

TEST(Faults, HostThatNeverReadsLosesNothing)
{
    LOAD_AUDIO(pcm, "jfk.wav", false);
    START_STREAM(0, 0);
    for (size_t off = 0; off < pcm.size(); off += 1600) {
        int n = (int)std::min<size_t>(1600, pcm.size() - off);
        ASSERT_EQ(tarnovox_write(pcm.data() + off, n), n);
    }
    /* let the loop work through it all before the one and only read */
    std::this_thread::sleep_for(std::chrono::seconds(8));
    tarnovox_stop();
    document d = read_document();
    ASSERT_TRUE(d.ok) << d.raw;
    EXPECT_EQ(d.count, (long long)d.segments.size());
    transcript t;
    t.take(d);
    expect_well_formed(t, (long long)pcm.size() / 16);
    /* every entry ever pushed carries a latency: all of them are here */
    EXPECT_EQ(d.stats.lat_samples, d.count);
    EXPECT_EQ(d.stats.final_segments, (long long)t.finals().size());
    EXPECT_FALSE(t.finals().empty());
}

TEST(Faults, TenMillionSamplesInOneWrite)
{
    START_STREAM(0, 0);
    std::vector<float> big(10000000, 0.0f);
    for (size_t i = big.size() - 16000; i < big.size(); i++)  /* a tone at the very end */
        big[i] = 0.3f * std::sin(0.2f * (float)i);
    ASSERT_EQ(tarnovox_write(big.data(), (int)big.size()), (int)big.size());
    transcript t;
    drain(t, 120);
    EXPECT_EQ(t.last.dropped_samples, 10000000 - 400000);
    EXPECT_EQ(t.last.audio_ms, 625000);
    EXPECT_EQ(t.last.steps, 1250);
    stop_and_collect(t);
    EXPECT_EQ(t.bad_documents, 0);
    for (const segment &s : t.all)
        EXPECT_GE(s.t0_ms, (10000000 - 400000) / 16) << "only audio the ring held";
}

}  // namespace

namespace {

TEST(Transcribe, OneShortWordStillGetsAFinalResult)
{
    LOAD_AUDIO(pcm, "one-word.wav", true);
    START_STREAM(0, 0);
    transcript t = transcribe(pcm);
    ASSERT_EQ(t.finals().size(), 1u) << t.final_text();
    EXPECT_EQ(normalise(t.finals()[0].text), "yes");
    EXPECT_EQ(t.all.size(), 1u) << "too short for a live result: only the final";
}

}  // namespace
