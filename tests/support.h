/* Shared test support: where the models and recordings are, reading audio,
 * feeding a stream and collecting its documents. */
#ifndef TARNOVOX_TEST_SUPPORT_H
#define TARNOVOX_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

/* Path of a model file, or "" when it is missing. Under CI=true a missing
 * model is a failure; elsewhere the caller skips. */
std::string model_file(const char *name);
std::string recognizer_path();  /* ggml-tiny-q8_0.bin */
std::string audio_file(const char *name);       /* shared recordings */
std::string generated_audio(const char *name);  /* made by make-test-audio.sh */

bool in_ci();

#define REQUIRE_FILE(path)                                                   \
    do {                                                                     \
        if ((path).empty()) {                                                \
            if (in_ci())                                                     \
                FAIL() << "required test file missing under CI";             \
            GTEST_SKIP() << "test file missing; run scripts/fetch-models.sh"; \
        }                                                                    \
    } while (0)

/* REQUIRE_FILE for a model path and the samples read from a recording
 * (empty when the recording is missing). */
#define REQUIRE_MODEL_AND_SPEECH(model, speech)  \
    do {                                         \
        REQUIRE_FILE(model);                     \
        if ((speech).empty())                    \
            REQUIRE_FILE(std::string());         \
    } while (0)

std::vector<float> read_audio(const std::string &path);
std::vector<float> silence(double seconds);

struct segment {
    int id;
    long long t0_ms, t1_ms;
    std::string text;
    long long latency_ms;
    bool final;
};

struct doc_stats {
    long long steps = 0, decodes = 0, vad_skips = 0, final_segments = 0;
    long long dropped_samples = 0, audio_ms = 0, processed_ms = 0, lost_samples = -1;
    long long next_id = 0, committed_t1_ms = 0, live_id = 0;
    long long lat_avg_ms = 0, lat_max_ms = 0, lat_samples = 0;
    long long decode_avg_ms = -1;
    long long final_reuses = -1, pause_splits = -1, forced_splits = -1, live_skips = -1;
    long long step_ms = 0, max_utterance_ms = 0;
    bool live = false;
    std::string gate;
    std::string gate_note;
};

struct document {
    bool ok = false;  /* parsed, with count, segments and stats */
    long long count = -1;
    std::vector<segment> segments;
    doc_stats stats;
    std::string raw;
};

/* Reads one document of the default stream (null text gives ok == false). */
document read_document();
/* Parses a document text; null gives ok == false. */
document parse_document(const char *text);

/* Everything a stream delivered, over all reads. */
struct transcript {
    std::vector<segment> all;        /* every segment, in delivery order */
    std::vector<long long> committed; /* committed_t1_ms of each read */
    doc_stats last;
    int bad_documents = 0;

    void take(const document &d);
    std::vector<segment> finals() const;
    std::string final_text() const;  /* finals joined with spaces */
};

/* Writes pcm in chunks of chunk samples, reading after every write; with
 * realtime it sleeps so the stream sees real-time pace. */
void feed(const std::vector<float> &pcm, transcript &t, bool realtime = false,
          int chunk = 1600);

/* Reads until the decode loop has taken all written audio (or timeout). */
void drain(transcript &t, double timeout_s = 90.0);

/* Stops the stream and takes the last document. */
void stop_and_collect(transcript &t);

/* Lower-cases and strips punctuation; words separated by single spaces. */
std::string normalise(const std::string &text);

/* Word error rate of hyp against ref, both normalised first. */
double word_error_rate(const std::string &ref, const std::string &hyp);

/* Sets or clears an environment variable for the life of the object. */
class scoped_env {
public:
    scoped_env(const char *name, const char *value);
    ~scoped_env();
    scoped_env(const scoped_env &) = delete;
    scoped_env &operator=(const scoped_env &) = delete;

private:
    std::string name_;
    bool had_;
    std::string old_;
};

#endif
