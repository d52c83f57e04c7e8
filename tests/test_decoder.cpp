/* The utterance decoder and commit against the state records, with the real
 * recognition model where a decode must run. */
#include "document.h"
#include "internal.h"
#include "text.h"
#include "support.h"
#include "tarnovox.h"

#include <whisper.h>
#include <yyjson.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>

namespace {

void push(int32_t id, int64_t t0, int64_t t1, const char *text, int32_t lat, int32_t final)
{
    pthread_mutex_lock(&S->mu);
    pend_push(S, id, t0, t1, text, lat, final);
    pthread_mutex_unlock(&S->mu);
}

/* An utterance whose audio the ring no longer holds: its final decode
 * yields nothing without reaching the recogniser. Its newest live result
 * was "newer", 0..400 ms, latency 9. */
void open_lost_utterance(int32_t id)
{
    S->u.active = 1;
    S->u.id = id;
    S->u.t0_samples = 0;
    S->u.t1_samples = 8000;
    strcpy(S->u.live_text, "newer");
    S->u.live_len = 5;
    S->u.live_t0_ms = 0;
    S->u.live_t1_ms = 400;
    S->u.live_latency_ms = 9;
}

class CommitFallback : public testing::Test {
protected:
    void SetUp() override
    {
        fake_stream(400000);
        std::vector<float> z(408000, 0.0f);
        tarnovox_write(z.data(), (int)z.size());
    }
    void TearDown() override { end_fake_stream(); }
};

TEST_F(CommitFallback, PromotesTheUtterancesNewestLiveTextReadOrNot)
{
    for (bool read_first : {false, true}) {
        pend_clear(S);
        S->committed_t1_ms = 0;
        push(4, 0, 100, "older", 7, 0);
        push(4, 0, 400, "newer", 9, 0);
        push(5, 0, 450, "other", 1, 0);
        if (read_first)  /* a host that polls often has taken the live entries */
            tarnovox_free_string(tarnovox_read());
        open_lost_utterance(4);
        commit_utterance(S, 0);
        ASSERT_GE(S->n_pend, 1);
        const pend_item &e = S->pend[S->n_pend - 1];
        EXPECT_EQ(e.id, 4);
        EXPECT_EQ(e.final, 1);
        EXPECT_STREQ(e.text, "newer");
        EXPECT_EQ(e.t1_ms, 400);
        EXPECT_EQ(e.latency_ms, 9);
        EXPECT_EQ(S->n_pend, read_first ? 1 : 4) << "live entries stay beside the promotion";
        EXPECT_EQ(S->committed_t1_ms, 400);
        EXPECT_EQ(S->u.active, 0);
        EXPECT_EQ(S->u.t0_samples, -1);
        EXPECT_EQ(S->u.t1_samples, -1);
        EXPECT_EQ(S->u.live_len, 0);
        EXPECT_EQ(S->u.id, 4);
    }
}

TEST_F(CommitFallback, TheLiveModelsTextIsNeverPromoted)
{
    open_lost_utterance(4);
    S->u.live_text_other = 1;
    commit_utterance(S, 0);
    EXPECT_EQ(S->n_pend, 0);
    EXPECT_EQ(S->committed_t1_ms, 0);
    EXPECT_EQ(S->u.active, 0);
}

TEST_F(CommitFallback, NothingToPromoteWithoutALiveText)
{
    open_lost_utterance(4);
    S->u.live_len = 0;
    S->u.live_text[0] = '\0';
    commit_utterance(S, -1);
    EXPECT_EQ(S->n_pend, 0);
    EXPECT_EQ(S->final_segments, 0);
    EXPECT_EQ(S->u.active, 0);
}

TEST_F(CommitFallback, WithoutAnOpenUtteranceDoesNothing)
{
    push(1, 0, 400, "live", 9, 0);
    commit_utterance(S, 0);
    EXPECT_EQ(S->n_pend, 1);
}

class Decoder : public testing::Test {
protected:
    void SetUp() override
    {
        model_ = recognizer_path();
        speech_ = read_audio(audio_file("jfk.wav"));
        if (model_.empty() || speech_.empty())
            return;
        fake_stream(400000);
        ASSERT_TRUE(give_fake_stream_a_model(model_.c_str()));
        S->cfg.max_tokens = 256;
        strcpy(S->cfg.language, "en");
        ASSERT_EQ(tarnovox_write(speech_.data(), (int)speech_.size()), (int)speech_.size());
        S->u.active = 1;
        S->u.id = 1;
        S->u.t0_samples = 0;
        S->u.t1_samples = (int64_t)speech_.size();
    }
    void TearDown() override
    {
        if (S)
            end_fake_stream();
    }
    /* pcm as one utterance of a new stream that keeps up, in English,
     * decoded as a final with the beam and encoder context given: the
     * final's normalised text, or "" (with a failure) when it gave none.
     * fallback as the setting of that name. */
    std::string whole_as_final(const std::vector<float> &pcm, int beam, int full_context,
                               int fallback = 0, const std::string &model = "")
    {
        end_fake_stream();
        fake_stream(400000);
        if (!give_fake_stream_a_model(model.empty() ? model_.c_str() : model.c_str())) {
            ADD_FAILURE() << "no model";
            return "";
        }
        strcpy(S->cfg.language, "en");
        S->cfg.beam = beam;
        S->cfg.fallback = fallback;
        S->cfg.final_full_context = full_context;
        int n = (int)pcm.size();
        EXPECT_EQ(tarnovox_write(pcm.data(), n), n);
        S->processed_samples = n;
        S->u.active = 1;
        S->u.id = 1;
        S->u.t0_samples = 0;
        S->u.t1_samples = n;
        if (decode_utterance(S, 0, n, 1, DECODE_FINAL) != 1 || S->n_pend < 1) {
            ADD_FAILURE() << "no final";
            return "";
        }
        return normalise(S->pend[0].text);
    }
    std::string model_;
    std::vector<float> speech_;
};

/* How many of the words of want appear in got, as whole words. */
int words_right(const std::string &got, const std::string &want)
{
    std::istringstream in(want);
    std::string w;
    int n = 0;
    while (in >> w)
        n += (" " + got + " ").find(" " + w + " ") != std::string::npos;
    return n;
}

#define REQUIRE_FIXTURE() REQUIRE_MODEL_AND_SPEECH(model_, speech_)

TEST_F(Decoder, LiveRepeatIsSuppressedFinalIsNot)
{
    REQUIRE_FIXTURE();
    EXPECT_EQ(decode_utterance(S, 0, 64000, 1, DECODE_LIVE), 1);
    ASSERT_EQ(S->n_pend, 1);
    EXPECT_EQ(S->u.live_len, (int32_t)strlen(S->pend[0].text));
    EXPECT_GT(S->u.live_len, 0);
    EXPECT_NE(normalise(S->pend[0].text).find("fellow americans"), std::string::npos)
        << S->pend[0].text;
    EXPECT_EQ(decode_utterance(S, 0, 64000, 1, DECODE_LIVE), 0) << "same words again";
    EXPECT_EQ(S->n_pend, 1);
    EXPECT_EQ(S->committed_t1_ms, 0) << "live results never commit";
    EXPECT_EQ(decode_utterance(S, 0, 64000, 1, DECODE_FINAL), 1);
    ASSERT_EQ(S->n_pend, 2);
    EXPECT_EQ(S->pend[1].final, 1);
    EXPECT_EQ(S->committed_t1_ms, S->pend[1].t1_ms);
    EXPECT_LE(S->pend[1].t1_ms, 4000);
    EXPECT_EQ(S->decodes, 3);
    EXPECT_EQ(S->decode_count, 3);
}

TEST_F(Decoder, ShortestLiveWindowIs12800Samples)
{
    REQUIRE_FIXTURE();
    EXPECT_EQ(decode_utterance(S, 16000, 16000 + 12799, 1, DECODE_LIVE), 0);
    EXPECT_EQ(S->decodes, 0);
    decode_utterance(S, 16000, 16000 + 12800, 1, DECODE_LIVE);
    EXPECT_EQ(S->decodes, 1);
}

TEST_F(Decoder, ShortFinalWindowIsPaddedNotDropped)
{
    REQUIRE_FIXTURE();
    /* "and so my fellow americans" is 0.2 s to 2.3 s; its last 0.6 s */
    ASSERT_EQ(decode_utterance(S, 27200, 36800, 1, DECODE_FINAL), 1);
    EXPECT_EQ(S->decodes, 1);
    const pend_item &e = S->pend[0];
    EXPECT_NE(normalise(e.text).find("americ"), std::string::npos) << e.text;
    EXPECT_LE(e.t1_ms, 36800 / 16) << "the silence added is not part of the result";
    EXPECT_GE(e.t0_ms, 27200 / 16);
}

/* Short utterances of the Wikipedia recording whose careful finals (a
 * beam search over the window padded to two seconds) once fell into a loop
 * that was cut off a word into its next copy: "on-ported license. On". A
 * final holds each of its words as often as the speaker said it, greedy or
 * beam. */
TEST_F(Decoder, ShortFinalsSayTheirWordsOnce)
{
    if (model_.empty())
        GTEST_SKIP() << "no model";
    std::vector<float> all = read_audio(audio_file("en-Wikipedia-Ignore_All_Rules.wav"));
    if (all.empty())
        GTEST_SKIP() << "no recording";
    struct row {
        int t0_ms, t1_ms;
        const char *word;  /* said once in the window */
    } rows[] = {
        {540, 1696, "wikipedia"},   {13436, 14304, "ignore"}, {35708, 37088, "license"},
        {37436, 38560, "available"}, {1884, 3840, "rules"},
    };
    for (const row &r : rows) {
        std::vector<float> pcm(all.begin() + 16 * r.t0_ms, all.begin() + 16 * r.t1_ms);
        for (int beam : {0, 5}) {
            std::string text = whole_as_final(pcm, beam, 0, 1);
            std::istringstream in(text);
            std::string w, first;
            int said = 0, n = 0;
            while (in >> w) {
                if (n++ == 0)
                    first = w;
                said += w == r.word;
            }
            EXPECT_EQ(said, 1) << r.t0_ms << "-" << r.t1_ms << " beam " << beam << ": " << text;
            EXPECT_FALSE(n > 1 && w == first)
                << r.t0_ms << "-" << r.t1_ms << " beam " << beam << " ends with its start: " << text;
        }
    }
}

/* jfk.wav's first sentence as the Silero gate (252-2368 ms) and the energy
 * gate (0-2580 ms) cut it: the English-only tiny models once said it twice,
 * the second copy in the last 116 ms of the audio ("And so my fellow
 * Americans. And so my fellow Americans."). */
TEST_F(Decoder, SentenceIsNotSaidAgainAtTheAudiosEnd)
{
    REQUIRE_FIXTURE();
    struct row {
        const char *model;
        int t0_ms, t1_ms;
    } rows[] = {
        {"ggml-tiny.en-q5_1.bin", 0, 2580},
        {"ggml-tiny.en-q5_1.bin", 252, 2368},
        {"ggml-tiny.en-q8_0.bin", 0, 2580},
        {"ggml-tiny.en-q8_0.bin", 252, 2368},
        {"ggml-tiny-q8_0.bin", 0, 2580},
    };
    int decoded = 0;
    for (const row &r : rows) {
        std::string model = model_file(r.model);
        if (access(model.c_str(), R_OK) != 0)
            continue;  /* a model the machine has not fetched */
        std::vector<float> pcm(speech_.begin() + 16 * r.t0_ms, speech_.begin() + 16 * r.t1_ms);
        for (int beam : {0, 5}) {
            std::string text = whole_as_final(pcm, beam, 0, 1, model);
            std::istringstream in(text);
            std::string w;
            int said = 0;
            while (in >> w)
                said += w == "fellow";
            EXPECT_EQ(said, 1) << r.model << " " << r.t0_ms << "-" << r.t1_ms << " beam " << beam
                               << ": " << text;
            decoded++;
        }
    }
    if (!decoded)
        GTEST_SKIP() << "none of the models";
}

TEST_F(Decoder, TimesAreInStreamTimeAfterTheCommittedEnd)
{
    REQUIRE_FIXTURE();
    S->committed_t1_ms = 3000;
    ASSERT_EQ(decode_utterance(S, 48000, 176000, 1, DECODE_FINAL), 1);
    const pend_item &e = S->pend[0];
    EXPECT_GE(e.t0_ms, 3000);
    EXPECT_LE(e.t1_ms, 11000);
    EXPECT_GT(e.t1_ms, e.t0_ms);
    EXPECT_NE(normalise(e.text).find("your country"), std::string::npos) << e.text;
}

TEST_F(Decoder, SameWindowGivesTheSameTextLiveOrFinal)
{
    REQUIRE_FIXTURE();
    ASSERT_EQ(decode_utterance(S, 0, 64000, 1, DECODE_LIVE), 1);
    ASSERT_EQ(decode_utterance(S, 0, 64000, 1, DECODE_FINAL), 1);
    ASSERT_EQ(decode_utterance(S, 0, 64000, 1, DECODE_FINAL), 1);
    ASSERT_EQ(S->n_pend, 3);
    EXPECT_STREQ(S->pend[1].text, S->pend[0].text);
    EXPECT_STREQ(S->pend[2].text, S->pend[0].text);
}

TEST_F(Decoder, FinalOverTheNewestLiveWindowTakesItsText)
{
    REQUIRE_FIXTURE();
    struct row {
        int64_t live_end, final_end;
        bool reused;
    } rows[] = {
        {64000, 64000, true},
        {64000, 64000 + 1024, true},   /* within one Silero frame */
        {64000, 64000 + 1600, false},
        {64000, 56000, false},
    };
    for (const row &r : rows) {
        pend_clear(S);
        S->decodes = S->final_reuses = 0;
        S->u.active = 1;
        S->u.t0_samples = 0;
        S->u.t1_samples = r.final_end;
        S->u.live_len = 0;
        S->u.live_valid = 0;
        ASSERT_EQ(decode_utterance(S, 0, r.live_end, 1, DECODE_LIVE), 1);
        commit_utterance(S, r.final_end);
        ASSERT_EQ(S->n_pend, 2);
        EXPECT_EQ(S->pend[1].final, 1);
        EXPECT_EQ(S->decodes, r.reused ? 1 : 2) << r.final_end;
        EXPECT_EQ(S->final_reuses, r.reused ? 1 : 0) << r.final_end;
        if (r.reused) {
            EXPECT_STREQ(S->pend[1].text, S->pend[0].text);
            EXPECT_LE(S->pend[1].t1_ms, r.final_end / 16);
        }
    }
}

/* With a live model, live decodes run on its decode states and finals on
 * the stream's own: with the one state of the other model held, each
 * still decodes, and with its own held a live decode is left out. A final
 * never takes the live model's text, nor does its language settle the
 * utterance's; a decode ahead, by the stream's own model, is taken. */
TEST_F(Decoder, ALiveModelDecodesOnlyTheLiveText)
{
    REQUIRE_FIXTURE();
    /* a second load of the stream's model file: multilingual, so that its
     * live decodes under auto detect the language as the stream's would */
    tarnovox_error err;
    tarnovox_model *live = model_load(model_.c_str(), nullptr, 1, 2, 1, &err);
    ASSERT_NE(live, nullptr) << err.text;
    strcpy(S->cfg.language, "auto");
    struct row {
        bool with_live;
        enum decode_kind kind;  /* of the decode before the final */
        bool hold_own;          /* the stream's model's one state is taken */
        bool decoded;           /* that decode ran */
        bool reused;            /* the final took its text */
    } rows[] = {
        {false, DECODE_LIVE, false, true, true},
        {false, DECODE_LIVE, true, false, false},
        {true, DECODE_LIVE, true, true, false},
        {true, DECODE_LIVE, false, true, false},
        {true, DECODE_AHEAD, false, true, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "live model " << r.with_live << ", kind " << r.kind
                                        << ", own state held " << r.hold_own);
        pend_clear(S);
        S->decodes = S->final_reuses = S->live_skips = 0;
        S->live_decodes = S->final_decodes = 0;
        S->u.active = 1;
        S->u.t0_samples = 0;
        S->u.t1_samples = 64000;
        S->u.live_len = 0;
        S->u.live_valid = 0;
        S->u.live_text_other = S->u.live_window_other = 0;
        S->u.language[0] = '\0';
        S->live_model = r.with_live ? live : nullptr;
        /* the state a live decode may not take */
        tarnovox_model *busy = r.hold_own ? S->model : live;
        whisper_state *held = nullptr;
        if (r.hold_own || r.with_live) {
            ASSERT_EQ(sched_acquire(busy, 1, &held), SCHED_OK);
        }
        int pushed = decode_utterance(S, 0, 64000, 1, r.kind);
        if (held)
            sched_release(busy, held);
        if (r.with_live && !r.hold_own && r.kind == DECODE_LIVE) {
            /* with the live model's state held the same decode is refused */
            EXPECT_EQ(pushed, 0);
            EXPECT_EQ(S->live_skips, 1);
            pushed = decode_utterance(S, 0, 64000, 1, r.kind);
        }
        EXPECT_EQ(pushed, r.decoded ? 1 : 0);
        if (!r.decoded) {
            EXPECT_EQ(S->live_skips, 1);
            continue;
        }
        bool own = !r.with_live || r.kind != DECODE_LIVE;
        EXPECT_EQ(S->u.language[0] != '\0', own) << S->u.language;
        commit_utterance(S, 64000);
        ASSERT_EQ(S->n_pend, 2);
        EXPECT_EQ(S->pend[1].final, 1);
        EXPECT_EQ(S->final_reuses, r.reused ? 1 : 0);
        EXPECT_EQ(S->final_decodes, (r.kind == DECODE_AHEAD) + !r.reused);
        EXPECT_NE(normalise(S->pend[1].text).find("fellow"), std::string::npos)
            << S->pend[1].text;
    }
    S->live_model = nullptr;
    model_release(live);
}

/* The decode time and the windows' audio, split into live decodes and
 * those whose text becomes a final (finals, decodes ahead), add up to the
 * stream's totals, in its records and in its document; a short window's
 * padding is no audio of it. */
TEST_F(Decoder, DecodeTimeByKindAddsUpToTheTotals)
{
    REQUIRE_FIXTURE();
    struct row {
        enum decode_kind kind;
        int64_t start, end;
    } rows[] = {
        {DECODE_LIVE, 0, 64000},   {DECODE_FINAL, 0, 64000},      {DECODE_AHEAD, 0, 48000},
        {DECODE_LIVE, 0, 12800},   {DECODE_FINAL, 27200, 36800},  /* 0.6 s, padded to 2 s */
        {DECODE_LIVE, 0, 12799},   /* too short for a live decode: none */
    };
    int64_t live = 0, finals = 0, live_ms = 0, final_ms = 0;
    for (const row &r : rows) {
        int64_t before = S->decodes;
        decode_utterance(S, r.start, r.end, 1, r.kind);
        if (S->decodes == before)
            continue;
        (r.kind == DECODE_LIVE ? live : finals)++;
        (r.kind == DECODE_LIVE ? live_ms : final_ms) += (r.end - r.start) / 16;
    }
    EXPECT_EQ(live, 2);
    EXPECT_EQ(finals, 3);
    EXPECT_EQ(S->live_decodes, live);
    EXPECT_EQ(S->final_decodes, finals);
    EXPECT_EQ(S->live_decodes + S->final_decodes, S->decodes);
    EXPECT_EQ(S->live_decode_ms + S->final_decode_ms, S->decode_ms_sum);
    EXPECT_GT(S->live_decode_ms, 0);
    EXPECT_GT(S->final_decode_ms, 0);
    EXPECT_EQ(S->live_window_ms, live_ms);
    EXPECT_EQ(S->final_window_ms, final_ms);

    char *doc = stream_document(S);
    ASSERT_NE(doc, nullptr);
    yyjson_doc *d = yyjson_read(doc, strlen(doc), 0);
    tarnovox_free_string(doc);
    ASSERT_NE(d, nullptr);
    yyjson_val *stats = yyjson_obj_get(yyjson_doc_get_root(d), "stats");
    auto stat = [&](const char *key) {
        yyjson_val *v = yyjson_obj_get(stats, key);
        EXPECT_NE(v, nullptr) << key;
        return v ? yyjson_get_sint(v) : -1;
    };
    EXPECT_EQ(stat("live_decodes") + stat("final_decodes"), stat("decodes"));
    EXPECT_EQ(stat("live_decode_ms") + stat("final_decode_ms"), stat("decode_ms"));
    EXPECT_EQ(stat("live_window_ms"), live_ms);
    EXPECT_EQ(stat("final_window_ms"), final_ms);
    yyjson_doc_free(d);
}

/* The cap on a decode's tokens by its audio's length. The multilingual
 * tiny model, prompted with jfk's words over its last half second, writes
 * them out again (over 80 tokens with beam 5, though the repeat guards
 * leave few of its words in the text): capped, the decode stops at the
 * cap. Speech stays under the cap and keeps its text word for word. */
TEST_F(Decoder, TokenCapStopsAnInventionAndKeepsTheSpeech)
{
    REQUIRE_FIXTURE();
    static const char ECHO[] =
        "And so my fellow Americans, ask not what your country can do for you, ask what you "
        "can do for your country. And so my fellow Americans, ask not what your country.";
    struct row {
        const char *name;
        int t0_ms, t1_ms;
        const char *prompt;
        int beam;
        bool invents;
    } rows[] = {
        {"the prompt over the last 0.5 s", 10500, 11000, ECHO, 5, true},
        {"the whole recording, beam", 0, 11000, "", 5, false},
        {"the whole recording, greedy", 0, 11000, "", 0, false},
        {"the first sentence", 0, 2400, "", 5, false},
    };
    const int rate = 10;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<float> pcm(speech_.begin() + 16 * r.t0_ms, speech_.begin() + 16 * r.t1_ms);
        std::string text[2];
        int tokens[2] = {0, 0};
        for (int capped = 0; capped < 2; capped++) {
            end_fake_stream();
            fake_stream(400000);
            ASSERT_TRUE(give_fake_stream_a_model(model_.c_str()));
            strcpy(S->cfg.language, "en");
            S->cfg.beam = r.beam;
            S->cfg.fallback = 1;
            S->cfg.tokens_per_second = capped ? rate : 0;
            int n = (int)pcm.size();
            ASSERT_EQ(tarnovox_write(pcm.data(), n), n);
            S->processed_samples = n;  /* keeping up: the final gets the beam */
            S->u.active = 1;
            S->u.id = 1;
            S->u.t0_samples = 0;
            S->u.t1_samples = n;
            snprintf(S->u.prompt, sizeof S->u.prompt, "%s", r.prompt);
            if (decode_utterance(S, 0, n, 1, DECODE_FINAL) == 1 && S->n_pend > 0)
                text[capped] = normalise(S->pend[0].text);
            /* the model's one decode state, kept when free, still holds the
             * decode's tokens */
            whisper_state *state = nullptr;
            ASSERT_EQ(sched_acquire(S->model, 1, &state), SCHED_OK);
            tokens[capped] = 0;
            for (int i = 0; i < whisper_full_n_segments_from_state(state); i++)
                tokens[capped] += whisper_full_n_tokens_from_state(state, i);
            sched_release(S->model, state);
        }
        int cap = decode_token_cap(256, rate, r.t1_ms - r.t0_ms);
        if (r.invents) {
            EXPECT_GT(tokens[0], cap) << "uncapped: " << text[0];
            /* whisper.cpp ends a pass on the token at index max_tokens */
            EXPECT_LE(tokens[1], cap + 1) << "capped: " << text[1];
        } else {
            EXPECT_GT(tokens[0], 0);
            EXPECT_LE(tokens[0], cap) << text[0];
            EXPECT_EQ(text[1], text[0]);
        }
    }
}

TEST_F(Decoder, WindowMovesToTheOldestHeldSample)
{
    REQUIRE_FIXTURE();
    /* push the front of the recording out of the ring */
    std::vector<float> more(400000 - 176000 + 32000, 0.0f);
    tarnovox_write(more.data(), (int)more.size());
    ASSERT_EQ(S->total_samples - S->ring_len, 32000);
    ASSERT_EQ(decode_utterance(S, 0, 176000, 1, DECODE_FINAL), 1);
    EXPECT_GE(S->pend[0].t0_ms, 2000) << "times follow the moved window";
}

TEST_F(Decoder, UnknownLanguageRunsNoDecode)
{
    REQUIRE_FIXTURE();
    strcpy(S->cfg.language, "xx");
    EXPECT_EQ(decode_utterance(S, 0, 64000, 1, DECODE_FINAL), 0);
    EXPECT_STREQ(tarnovox_last_error(), "unknown language code: xx");
    EXPECT_EQ(S->decodes, 0);
    EXPECT_EQ(S->n_pend, 0);
}

TEST_F(Decoder, NonFiniteSamplesDoNotSpoilTheDecode)
{
    REQUIRE_FIXTURE();
    for (int i = 0; i < 16000; i += 7)
        S->ring[i] = (i % 2) ? NAN : INFINITY;
    ASSERT_EQ(decode_utterance(S, 0, 64000, 1, DECODE_FINAL), 1);
    EXPECT_NE(normalise(S->pend[0].text).find("americans"), std::string::npos) << S->pend[0].text;
}

/* Under auto each window is decoded in the language it holds, whichever
 * the stream heard before; the language heard is the utterance's and the
 * stream's next guess. */
TEST_F(Decoder, AutoDecodesEachRecordingInItsOwnLanguage)
{
    REQUIRE_FIXTURE();
    std::vector<float> german = read_audio(generated_audio("german.wav"));
    ASSERT_FALSE(german.empty());
    std::vector<float> english(speech_.begin(), speech_.begin() + 64000);
    struct row {
        const std::vector<float> *pcm;
        const char *guess;
        const char *language;
        const char *words;
    } rows[] = {
        {&german, "", "de", "berlin"},
        {&german, "en", "de", "stunde"},
        {&german, "de", "de", "stunde"},
        {&english, "de", "en", "americans"},
        {&english, "", "en", "americans"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.language << " after " << r.guess);
        end_fake_stream();
        fake_stream(400000);
        ASSERT_TRUE(give_fake_stream_a_model(model_.c_str()));
        S->cfg.max_tokens = 256;
        strcpy(S->cfg.language, "auto");
        strcpy(S->loop.language, r.guess);
        int n = (int)r.pcm->size();
        ASSERT_EQ(tarnovox_write(r.pcm->data(), n), n);
        S->u.active = 1;
        S->u.id = 1;
        S->u.t0_samples = 0;
        S->u.t1_samples = n;
        ASSERT_EQ(decode_utterance(S, 0, n, 1, DECODE_FINAL), 1);
        EXPECT_EQ(S->decodes, 1);
        EXPECT_NE(normalise(S->pend[0].text).find(r.words), std::string::npos) << S->pend[0].text;
        EXPECT_STREQ(S->loop.language, r.language);
    }
}

/* With the audio before an utterance as context, a final keeps only the
 * utterance's own words: decoded one after the other, jfk's phrases give
 * none of the phrase before them. */
TEST_F(Decoder, FinalsWithContextKeepOnlyTheirOwnWords)
{
    REQUIRE_FIXTURE();
    struct row {
        int64_t t0_ms, t1_ms;
        const char *words;      /* the phrase's own */
        const char *not_words;  /* the phrase before it: only in the context */
    } rows[] = {
        {0, 2600, "fellow americans", nullptr},
        {2600, 4800, "not", "americans"},
        {4800, 7900, "your country can do for you", "not"},
        {7900, 11000, "what you can do for your country", "for you ask"},
    };
    S->cfg.final_context_ms = 3000;
    S->processed_samples = S->total_samples;  /* the loop keeps up: finals get the context */
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.t0_ms << ".." << r.t1_ms);
        int before = S->n_pend;
        S->u.t0_samples = 16 * r.t0_ms;
        S->u.t1_samples = 16 * r.t1_ms;
        ASSERT_EQ(decode_utterance(S, 16 * r.t0_ms, 16 * r.t1_ms, 1, DECODE_FINAL), 1);
        ASSERT_EQ(S->n_pend, before + 1);
        std::string text = normalise(S->pend[S->n_pend - 1].text);
        EXPECT_NE(text.find(r.words), std::string::npos) << text;
        if (r.not_words) {
            EXPECT_EQ(text.find(r.not_words), std::string::npos) << text;
        }
        EXPECT_GE(S->pend[S->n_pend - 1].t0_ms, r.t0_ms - 100) << "times of the own words";
    }
    EXPECT_EQ(S->careful_decodes, 3) << "the first phrase has no audio before it";
}

/* Beam search and the encoder's whole context for finals, on sentences
 * in noise whose decodes differ a little from machine to machine and with
 * the thread count (greedy "meetings started clean turn off" in some, the
 * beam "theme" for "team" in others, 37 words of 42 on another machine;
 * none wins every time): each final has three words in four right, which
 * a beam that scrambles or drops its hypotheses, or an encoder fed the
 * wrong length, does not reach. Live decodes stay greedy and cut, and a
 * stream that is behind decodes its finals that way too. */
TEST_F(Decoder, CarefulFinalsOnlyForFinalsThatKeepUp)
{
    REQUIRE_FIXTURE();
    struct row {
        const char *file, *want;
    } rows[] = {
        {"four-in-noise.wav",
         "the morning train was late again so everyone waited on the cold platform she opened "
         "the window and listened to the rain our team finished the report just before the "
         "meeting started please turn off the lights when you leave the room"},
    };
    struct variant {
        const char *name;
        int beam, full_context;
    } variants[] = {{"greedy", 0, 0}, {"beam", 5, 0}, {"whole context", 0, 1}};
    enum { N_VARIANTS = sizeof variants / sizeof variants[0] };
    int right[N_VARIANTS] = {}, words = 0;
    std::string texts;
    for (const row &r : rows) {
        std::vector<float> pcm = read_audio(generated_audio(r.file));
        ASSERT_FALSE(pcm.empty()) << r.file;
        for (int v = 0; v < N_VARIANTS; v++) {
            std::string text = whole_as_final(pcm, variants[v].beam, variants[v].full_context);
            EXPECT_EQ(S->careful_decodes, v > 0 ? 1 : 0) << variants[v].name;
            right[v] += words_right(text, r.want);
            texts += std::string(variants[v].name) + ": " + text + "\n";
        }
        words += words_right(r.want, r.want);
    }
    for (int v = 0; v < N_VARIANTS; v++)
        EXPECT_GE(4 * right[v], 3 * words)
            << "the " << variants[v].name << " final has three words in four right\n" << texts;

    S->cfg.beam = 5;
    S->cfg.final_full_context = 1;
    long long careful = S->careful_decodes;
    int64_t n = S->total_samples;
    ASSERT_EQ(decode_utterance(S, 0, n, 1, DECODE_LIVE), 1);
    EXPECT_EQ(S->careful_decodes, careful) << "a live decode is never a careful one";
    S->processed_samples = 0;  /* all of it still waiting: the loop is behind */
    ASSERT_EQ(decode_utterance(S, 0, n, 1, DECODE_FINAL), 1);
    EXPECT_EQ(S->careful_decodes, careful) << "no careful final while the stream is behind";
}

/* The encoder's whole context for finals: on short sentences alone, each
 * decoded greedily as one final with the encoder cut to its length and
 * with its whole context, the whole context hears at least as many of the
 * words, and it changes what is heard (an encoder still cut to the window
 * gives the same texts). */
TEST_F(Decoder, WholeContextFinalsHearAtLeastAsManyWords)
{
    REQUIRE_FIXTURE();
    const char *rows[][2] = {
        {"sentence-1.wav", "the doctor said that a short walk every day is good for the heart"},
        {"sentence-2.wav", "could you send me the address of the new office"},
        {"sentence-3.wav", "he bought fresh bread a bag of apples and some cheese at the market"},
        {"sentence-4.wav", "a strong wind blew the leaves across the empty street"},
    };
    int right[2] = {}, differ = 0;
    std::string texts;
    for (const auto &r : rows) {
        std::vector<float> pcm = read_audio(generated_audio(r[0]));
        ASSERT_FALSE(pcm.empty()) << r[0];
        std::string text[2];
        for (int full : {0, 1}) {
            text[full] = whole_as_final(pcm, 0, full);
            right[full] += words_right(text[full], r[1]);
        }
        differ += text[0] != text[1];
        texts += "cut: " + text[0] + "\nwhole: " + text[1] + "\n";
    }
    EXPECT_GE(right[1], right[0]) << texts;
    EXPECT_GT(differ, 0) << texts;
}

}  // namespace

namespace {

/* pcm as the one utterance of a new fake stream on model, in English,
 * decoded as a final with the beam given and the fallback; false when
 * the model cannot be loaded. The result, if any, is S->pend[0]. */
bool final_of(const std::vector<float> &pcm, const std::string &model, int beam, int detail)
{
    if (S)
        end_fake_stream();
    fake_stream(400000);
    if (!give_fake_stream_a_model(model.c_str()))
        return false;
    strcpy(S->cfg.language, "en");
    S->cfg.beam = beam;
    S->cfg.fallback = 1;
    S->cfg.result_detail = detail;
    int n = (int)pcm.size();
    EXPECT_EQ(tarnovox_write(pcm.data(), n), n);
    S->processed_samples = n;
    S->u.active = 1;
    S->u.id = 1;
    S->u.t0_samples = 0;
    S->u.t1_samples = n;
    decode_utterance(S, 0, n, 1, DECODE_FINAL);
    return true;
}

class Finals : public testing::Test {
protected:
    void TearDown() override
    {
        if (S)
            end_fake_stream();
    }
};

/* Crowd-like noise, whole and in the pieces a gate lets through, on the
 * tiny models with and without the beam: "\xE2\x99\xAA\xE2\x99\xAA" once
 * came out of it. No result holds a music note or a bracketed label. */
TEST_F(Finals, NonSpeechNeverReachesAResult)
{
    std::vector<float> babble = read_audio(generated_audio("babble.wav"));
    if (babble.empty())
        GTEST_SKIP() << "no recording";
    struct piece {
        int t0_ms, t1_ms;
    } pieces[] = {{0, 6000}, {20, 6000}, {120, 6000}, {0, 2000}};
    int decoded = 0;
    for (const char *name : {"ggml-tiny.en-q8_0.bin", "ggml-tiny-q8_0.bin"}) {
        std::string model = model_file(name);
        if (access(model.c_str(), R_OK) != 0)
            continue;
        for (const piece &p : pieces)
            for (int beam : {0, 5}) {
                std::vector<float> pcm(babble.begin() + 16 * p.t0_ms, babble.begin() + 16 * p.t1_ms);
                ASSERT_TRUE(final_of(pcm, model, beam, 0)) << name;
                decoded++;
                for (int i = 0; i < S->n_pend; i++) {
                    std::string text = S->pend[i].text;
                    EXPECT_EQ(text.find("\xE2\x99"), std::string::npos)
                        << name << " " << p.t0_ms << "-" << p.t1_ms << " beam " << beam << ": "
                        << text;
                    EXPECT_EQ(text.find_first_of("[]"), std::string::npos)
                        << name << " " << p.t0_ms << "-" << p.t1_ms << " beam " << beam << ": "
                        << text;
                }
            }
    }
    if (!decoded)
        GTEST_SKIP() << "none of the models";
}

/* jfk.wav's last phrase, "ask what you can do for your country", on
 * tiny.en, whose token times put its last words all at one instant at
 * the segment's end: every word a result gives has some time of its own,
 * and they rise. */
TEST_F(Finals, WordTimesAtTheEndDoNotCollapse)
{
    std::string model = model_file("ggml-tiny.en-q8_0.bin");
    std::vector<float> jfk = read_audio(audio_file("jfk.wav"));
    if (access(model.c_str(), R_OK) != 0 || jfk.empty())
        GTEST_SKIP() << "no model or recording";
    struct piece {
        int t0_ms, t1_ms;
    } pieces[] = {{8000, 11000}, {8092, 10720}, {5300, 11000}};
    for (const piece &p : pieces)
        for (int beam : {0, 5}) {
            std::vector<float> pcm(jfk.begin() + 16 * p.t0_ms, jfk.begin() + 16 * p.t1_ms);
            ASSERT_TRUE(final_of(pcm, model, beam, 1));
            ASSERT_GE(S->n_pend, 1);
            const pend_item &e = S->pend[0];
            EXPECT_NE(normalise(e.text).find("your country"), std::string::npos) << e.text;
            std::string times;
            for (int i = 0; i < e.n_words; i++)
                times += std::string(" ") + e.words[i].text + "@" +
                         std::to_string(e.words[i].t0_ms) + "-" + std::to_string(e.words[i].t1_ms);
            for (int i = 0; i < e.n_words; i++) {
                EXPECT_GT(e.words[i].t1_ms, e.words[i].t0_ms)
                    << p.t0_ms << "-" << p.t1_ms << " beam " << beam << ":" << times;
                if (i > 0) {
                    EXPECT_GE(e.words[i].t0_ms, e.words[i - 1].t1_ms) << times;
                }
            }
        }
}

/* jfk.wav's "and so my fellow americans" as a final, then the next
 * utterance opened a gap after it: its prompt is the end of the finals
 * when it follows within finals_prompt_gap_ms, and none after a longer
 * gap, with the setting off, or after a final that was decoded again. */
TEST_F(Finals, AnUtteranceSoonAfterAFinalIsPromptedWithIt)
{
    std::string model = recognizer_path();
    std::vector<float> jfk = read_audio(audio_file("jfk.wav"));
    if (model.empty() || jfk.empty())
        GTEST_SKIP() << "no model or recording";
    struct row {
        int gap_setting, gap_ms;
        bool decoded_again;
        bool prompted;
    } rows[] = {
        {1000, 700, false, true},
        {1000, 3000, false, false},
        {0, 700, false, false},
        {1000, 700, true, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.gap_setting << " " << r.gap_ms << " "
                                        << r.decoded_again);
        if (S)
            end_fake_stream();
        fake_stream(400000);
        ASSERT_TRUE(give_fake_stream_a_model(model.c_str()));
        strcpy(S->cfg.language, "en");
        S->cfg.beam = 5;
        S->cfg.finals_prompt_gap_ms = r.gap_setting;
        int n = (int)jfk.size();
        ASSERT_EQ(tarnovox_write(jfk.data(), n), n);
        S->processed_samples = n;
        int64_t t0 = r.decoded_again ? 4800 : 3200, t1 = r.decoded_again ? 36800 : 40000;
        pthread_mutex_lock(&S->mu);
        open_utterance(S, t0, t1);
        pthread_mutex_unlock(&S->mu);
        if (r.decoded_again) {
            /* more live words than the beam's final of these 2 s */
            strcpy(S->u.live_text, "and so my fellow americans and so on and on");
            S->u.live_len = (int32_t)strlen(S->u.live_text);
        }
        ASSERT_EQ(decode_utterance(S, t0, t1, S->u.id, DECODE_FINAL), 1);
        EXPECT_EQ(S->short_redecodes, r.decoded_again ? 1 : 0);
        std::string first = S->pend[0].text;
        EXPECT_NE(normalise(first).find("fellow"), std::string::npos) << first;
        pthread_mutex_lock(&S->mu);
        close_utterance(S);
        int64_t next0 = 16 * (S->committed_t1_ms + r.gap_ms);
        open_utterance(S, next0, 16 * 7500);
        pthread_mutex_unlock(&S->mu);
        std::string prompt = S->u.prompt;
        if (!r.prompted) {
            EXPECT_EQ(prompt, "");
            EXPECT_EQ(S->u.prompt_from_finals, 0);
            continue;
        }
        EXPECT_EQ(S->u.prompt_from_finals, 1);
        EXPECT_EQ(prompt, first);
        /* the prompted decode says its own words and not the prompt's */
        ASSERT_EQ(decode_utterance(S, 16 * 3000, 16 * 7500, S->u.id, DECODE_FINAL), 1);
        std::string second = normalise(S->pend[1].text);
        EXPECT_NE(second.find("your country"), std::string::npos) << second;
        EXPECT_EQ(second.find("fellow"), std::string::npos) << second;
    }
}

/* A short final with fewer words than the utterance's newest live text is
 * decoded again greedily and keeps the decode with more words; one with
 * as many words is not. "americans" alone, 0.6 s of jfk.wav. */
TEST_F(Finals, ShortFinalShorterThanItsLiveTextIsDecodedAgain)
{
    std::string model = recognizer_path();
    std::vector<float> jfk = read_audio(audio_file("jfk.wav"));
    if (model.empty() || jfk.empty())
        GTEST_SKIP() << "no model or recording";
    std::vector<float> pcm(jfk.begin() + 27200, jfk.begin() + 36800);
    struct row {
        const char *live;
        int redecodes;
        int other;  /* the live text is the live model's */
    } rows[] = {{"and so my fellow americans", 1, 0},
                {"americans", 0, 0},
                {"", 0, 0},
                {"and so my fellow americans", 0, 1}};
    for (const row &r : rows) {
        if (S)
            end_fake_stream();
        fake_stream(400000);
        ASSERT_TRUE(give_fake_stream_a_model(model.c_str()));
        strcpy(S->cfg.language, "en");
        S->cfg.beam = 5;
        S->cfg.fallback = 1;
        int n = (int)pcm.size();
        ASSERT_EQ(tarnovox_write(pcm.data(), n), n);
        S->processed_samples = n;
        S->u.active = 1;
        S->u.id = 1;
        S->u.t0_samples = 0;
        S->u.t1_samples = n;
        strcpy(S->u.live_text, r.live);
        S->u.live_len = (int32_t)strlen(r.live);
        S->u.live_text_other = r.other;
        ASSERT_EQ(decode_utterance(S, 0, n, 1, DECODE_FINAL), 1) << r.live;
        EXPECT_EQ(S->short_redecodes, r.redecodes) << r.live;
        EXPECT_EQ(S->decodes, 1 + r.redecodes) << r.live;
        EXPECT_NE(normalise(S->pend[0].text).find("americ"), std::string::npos) << S->pend[0].text;
    }
    /* past two seconds no second decode */
    end_fake_stream();
    std::vector<float> longer(jfk.begin() + 3200, jfk.begin() + 40000);
    ASSERT_TRUE(final_of(longer, model, 5, 0));
    EXPECT_EQ(S->decodes, 1);
    EXPECT_EQ(S->short_redecodes, 0);
}

}  // namespace
