#include "start_config.h"
#include "params.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

namespace {

// Global because read_config takes a plain function pointer, which cannot carry a map along.
std::map<std::string, std::string> g_env;

// Answers as getenv does: null for an unset variable, "" for one set to nothing. The pointer goes
// into g_env and lasts until configure replaces the map.
const char *fake_env(const char *name)
{
    auto it = g_env.find(name);
    return it == g_env.end() ? nullptr : it->second.c_str();
}

// The whole map is replaced, so no variable from an earlier call remains set.
stream_config configure(int a, int b, std::map<std::string, std::string> env = {},
                        long procs = 8)
{
    g_env = std::move(env);
    stream_config c;
    read_config(&c, a, b, fake_env, procs);
    return c;
}

struct args_row {
    int a, b;
    int step, length, max_utt, ring;
};

TEST(Config, ArgumentsGiveStepLengthUtteranceAndRing)
{
    // Zero or a negative step gives the default 500, and 50000 is held to 10000. The ring is
    // counted in samples, 16 to the millisecond: 400000 are 25 s, the 5 s utterance and 20 s more,
    // while 1280000 are 80 s, twice the 30 s utterance and twice the 10 s step.
    const args_row rows[] = {
        {0, 0, 500, 5000, 5000, 400000},
        {3000, 10000, 3000, 10000, 10000, 480000},
        {1000, 1500, 1000, 1500, 2000, 352000},
        {20000, 0, 10000, 20000, 20000, 960000},
        {50000, 0, 10000, 30000, 30000, 1280000},
        {-5, 40000, 500, 30000, 30000, 976000},
        {1, 0, 1, 5000, 5000, 400000},
        {10000, 30000, 10000, 30000, 30000, 1280000},
    };
    for (const args_row &r : rows) {
        stream_config c = configure(r.a, r.b);
        SCOPED_TRACE(testing::Message() << "args " << r.a << ", " << r.b);
        EXPECT_EQ(c.params.step_ms, r.step);
        EXPECT_EQ(c.length_ms, r.length);
        EXPECT_EQ(c.params.max_utterance_ms, r.max_utt);
        EXPECT_EQ(ring_capacity(c.params.max_utterance_ms, c.length_ms, c.params.step_ms), r.ring);
    }
}

TEST(Config, DefaultsWithoutEnvironment)
{
    stream_config c = configure(0, 0, {}, 8);
    EXPECT_EQ(c.params.max_tokens, 256);
    EXPECT_EQ(c.n_threads, 8);
    EXPECT_STREQ(c.params.language, "auto");
    EXPECT_FLOAT_EQ(c.params.vad_threshold, 0.5f);
    EXPECT_FLOAT_EQ(c.params.energy_threshold, 0.008f);
    EXPECT_EQ(c.params.vad_pad_ms, 100);
    EXPECT_EQ(c.quiet_logs, 1);
    // The processor count is capped at 16 threads, and a count of zero or less, meaning unknown,
    // gives 4. The cap does not bind TARNOVOX_THREADS, which may ask for 64.
    EXPECT_EQ(configure(0, 0, {}, 64).n_threads, 16);
    EXPECT_EQ(configure(0, 0, {}, 0).n_threads, 4);
    EXPECT_EQ(configure(0, 0, {}, -1).n_threads, 4);
}

// The field is named by a string and the wanted value is a double, so integers, floats and flags
// fit in one table. A new field name also needs a line in field_of.
struct env_row {
    const char *var;
    const char *value;
    const char *field;
    double want;
};

double field_of(const stream_config &c, const std::string &f)
{
    if (f == "max_utterance_ms") return c.params.max_utterance_ms;
    if (f == "max_tokens") return c.params.max_tokens;
    if (f == "n_threads") return c.n_threads;
    if (f == "vad_threshold") return c.params.vad_threshold;
    if (f == "energy_threshold") return c.params.energy_threshold;
    if (f == "vad_pad_ms") return c.params.vad_pad_ms;
    if (f == "quiet_logs") return c.quiet_logs;
    if (f == "endpoint_ms") return c.params.endpoint_ms;
    if (f == "split_context") return c.params.split_context;
    if (f == "sparse_live_ms") return c.params.sparse_live_ms;
    // ADD_FAILURE lets the function go on to return a value; FAIL returns without one and works in
    // void functions only.
    ADD_FAILURE() << "no field " << f;
    return -1;
}

TEST(Config, EnvironmentValuesAcceptedOrIgnored)
{
    const env_row rows[] = {
        {"TARNOVOX_MAX_UTTERANCE_MS", "999", "max_utterance_ms", 5000},
        {"TARNOVOX_MAX_UTTERANCE_MS", "30001", "max_utterance_ms", 5000},
        {"TARNOVOX_MAX_UTTERANCE_MS", "30000", "max_utterance_ms", 30000},
        {"TARNOVOX_MAX_UTTERANCE_MS", "1000", "max_utterance_ms", 1000},
        {"TARNOVOX_MAX_UTTERANCE_MS", " +2500ms", "max_utterance_ms", 2500},
        {"TARNOVOX_MAX_UTTERANCE_MS", "", "max_utterance_ms", 5000},
        /* 2^32 + 1000 overflows 32 bits: out of range, not 1000 */
        {"TARNOVOX_MAX_UTTERANCE_MS", "4294968296", "max_utterance_ms", 5000},
        {"TARNOVOX_MAX_TOKENS", "abc", "max_tokens", 256},
        {"TARNOVOX_MAX_TOKENS", "-3", "max_tokens", 256},
        {"TARNOVOX_MAX_TOKENS", "100000", "max_tokens", 100000},
        {"TARNOVOX_THREADS", "0", "n_threads", 8},
        {"TARNOVOX_THREADS", "64", "n_threads", 64},
        /* 2^32 + 2 is out of range, not 2 */
        {"TARNOVOX_THREADS", "4294967298", "n_threads", 8},
        {"TARNOVOX_VAD_PAD_MS", "-1", "vad_pad_ms", 100},
        {"TARNOVOX_VAD_PAD_MS", "abc", "vad_pad_ms", 0},
        {"TARNOVOX_VAD_PAD_MS", "2000", "vad_pad_ms", 2000},
        {"TARNOVOX_VAD_PAD_MS", "2001", "vad_pad_ms", 100},
        {"TARNOVOX_VAD_THRESHOLD", "0.25", "vad_threshold", 0.25},
        {"TARNOVOX_VAD_THRESHOLD", "x", "vad_threshold", 0},
        /* a threshold that is not a number from 0 to 1 keeps the default */
        {"TARNOVOX_VAD_THRESHOLD", "-7", "vad_threshold", 0.5},
        {"TARNOVOX_VAD_THRESHOLD", "nan", "vad_threshold", 0.5},
        {"TARNOVOX_VAD_THRESHOLD", "inf", "vad_threshold", 0.5},
        {"TARNOVOX_VAD_THRESHOLD", "1.5", "vad_threshold", 0.5},
        {"TARNOVOX_VAD_THRESHOLD", "1", "vad_threshold", 1},
        {"TARNOVOX_ENERGY_THRESHOLD", "1e-3", "energy_threshold", 0.001},
        {"TARNOVOX_ENERGY_THRESHOLD", "NAN", "energy_threshold", 0.008},
        {"TARNOVOX_ENERGY_THRESHOLD", "-0.1", "energy_threshold", 0.008},
        {"TARNOVOX_ENDPOINT_MS", "300", "endpoint_ms", 300},
        {"TARNOVOX_ENDPOINT_MS", "5001", "endpoint_ms", 0},
        {"TARNOVOX_ENDPOINT_MS", "-1", "endpoint_ms", 0},
        {"TARNOVOX_SPLIT_CONTEXT", "1", "split_context", 1},
        {"TARNOVOX_SPLIT_CONTEXT", "yes", "split_context", 0},
        {"TARNOVOX_SPARSE_LIVE_MS", "2500", "sparse_live_ms", 2500},
        {"TARNOVOX_SPARSE_LIVE_MS", "30001", "sparse_live_ms", 0},
        {"TARNOVOX_LOG", "1", "quiet_logs", 0},
        {"TARNOVOX_LOG", "10", "quiet_logs", 0},
        {"TARNOVOX_LOG", "0", "quiet_logs", 1},
        {"TARNOVOX_LOG", "", "quiet_logs", 1},
    };
    for (const env_row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.var << "=\"" << r.value << "\"");
        stream_config c = configure(0, 0, {{r.var, r.value}});
        EXPECT_NEAR(field_of(c, r.field), r.want, 1e-6);
    }
}

TEST(Config, ThreadsFollowTheAffinityMask)
{
    cpu_set_t all, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    int cpu = 0;
    // Processor 0 may be outside the mask, in a container for example, so the first permitted one
    // is looked up; pinning to a forbidden one would fail.
    while (!CPU_ISSET(cpu, &all))
        cpu++;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    // Measured here but checked after the mask is restored, so a wrong count does not leave the
    // thread pinned.
    long pinned = usable_processors();
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(pinned, 1);
    // The second call must see the restored mask, so the count cannot be remembered from the
    // first.
    EXPECT_EQ(usable_processors(), CPU_COUNT(&all));
    EXPECT_EQ(configure(0, 0, {}, pinned).n_threads, 1);
}

/* The seven calls and tarnovox_model_params_from_env read TARNOVOX_THREADS
 * alike: 1 to 256, anything else keeps what was there. */
TEST(Config, ThreadsVariableHasOneRuleForBothReaders)
{
    struct row {
        const char *value;
        int32_t want;  /* 0: kept */
    } rows[] = {
        {"1", 1},   {"256", 256}, {"257", 0},       {"5000", 0},  {"0", 0},
        {"-4", 0},  {"4294967298", 0}, {" 12 threads", 12}, {"abc", 0}, {"", 0},
    };
    const char *before = getenv("TARNOVOX_THREADS");
    std::string saved = before ? before : "";
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "TARNOVOX_THREADS=\"" << r.value << "\"");
        EXPECT_EQ(configure(0, 0, {{"TARNOVOX_THREADS", r.value}}).n_threads, r.want ? r.want : 8);
        setenv("TARNOVOX_THREADS", r.value, 1);
        tarnovox_model_params mp = tarnovox_model_default_params();
        mp.threads_per_decode = 7;
        tarnovox_model_params_from_env(&mp);
        EXPECT_EQ(mp.threads_per_decode, r.want ? r.want : 7);
        int32_t direct = 7;
        EXPECT_EQ(threads_from_env(r.value, &direct), r.want ? 1 : 0);
        EXPECT_EQ(direct, r.want ? r.want : 7);
    }
    if (before)
        setenv("TARNOVOX_THREADS", saved.c_str(), 1);
    else
        unsetenv("TARNOVOX_THREADS");
}

/* -0 is in the range of both thresholds; it is held and read back as 0. */
TEST(Config, NegativeZeroThresholdsBecomeZero)
{
    for (const char *name : {"vad_threshold", "energy_threshold"})
        for (const char *v : {"-0", "-0.0", "-0e3"}) {
            SCOPED_TRACE(std::string(name) + " = " + v);
            tarnovox_params p = tarnovox_default_params();
            tarnovox_error err;
            ASSERT_EQ(tarnovox_params_set(&p, name, v, &err), TARNOVOX_OK);
            char out[32];
            ASSERT_EQ(tarnovox_params_get(&p, name, out, sizeof out, &err), TARNOVOX_OK);
            EXPECT_STREQ(out, "0");
        }
    stream_config c = configure(0, 0, {{"TARNOVOX_VAD_THRESHOLD", "-0"}});
    EXPECT_EQ(c.params.vad_threshold, 0.0f);
    EXPECT_FALSE(std::signbit(c.params.vad_threshold));
    /* a host's struct with -0 in it: the checked copy holds 0 */
    tarnovox_params p = tarnovox_default_params();
    p.energy_threshold = -0.0f;
    tarnovox_params checked;
    tarnovox_error err;
    ASSERT_EQ(params_complete(&p, &checked, &err), TARNOVOX_OK);
    EXPECT_FALSE(std::signbit(checked.energy_threshold));
}

TEST(Config, UtteranceVariableOverridesArguments)
{
    // The variable changes the utterance limit and leaves length_ms at 1500. The limit of 1000
    // stands even though two steps are 2000 ms, a minimum that the arguments alone would have been
    // raised to.
    stream_config c = configure(1000, 1500, {{"TARNOVOX_MAX_UTTERANCE_MS", "1000"}});
    EXPECT_EQ(c.length_ms, 1500);
    EXPECT_EQ(c.params.max_utterance_ms, 1000);
    c = configure(0, 0, {{"TARNOVOX_MAX_UTTERANCE_MS", "1000"}});
    // The ring follows the shortened limit: 1 s and 20 s more are 21000 ms, or 336000 samples.
    EXPECT_EQ(ring_capacity(c.params.max_utterance_ms, c.length_ms, c.params.step_ms), 336000);
}

TEST(Config, LanguageIsCutTo31Bytes)
{
    EXPECT_STREQ(configure(0, 0, {{"TARNOVOX_LANGUAGE", "en"}}).params.language, "en");
    std::string longer(40, 'x');
    // Copied into a std::string so that the text is compared and not two addresses.
    EXPECT_EQ(std::string(configure(0, 0, {{"TARNOVOX_LANGUAGE", longer}}).params.language),
              std::string(31, 'x'));
    EXPECT_STREQ(configure(0, 0, {{"TARNOVOX_LANGUAGE", ""}}).params.language, "auto");
}

// A leading 0 is enough, whatever follows it. The words must match whole, in either case, so
// "nope" and "offline" leave the gate on, as do an empty and an unset variable.
TEST(Config, VadSwitch)
{
    for (const char *off : {"0", "0abc", "off", "OFF", "false", "False", "no", "NO"})
        EXPECT_TRUE(vad_switched_off(off)) << off;
    for (const char *on : {"", "1", "on", "yes", "nope", "offline"})
        EXPECT_FALSE(vad_switched_off(on)) << on;
    EXPECT_FALSE(vad_switched_off(nullptr));
}

TEST(Config, VadPathBesideModelOrFromEnvironment)
{
    // The directory is everything up to the last slash, so "/x" gives "/" and a bare file name
    // gives a bare name. An empty variable counts as unset.
    struct row {
        const char *model, *env, *want;
    } rows[] = {
        {"/m/ggml-tiny.bin", nullptr, "/m/ggml-silero-v6.2.0.bin"},
        {"/m/ggml-tiny.bin", "", "/m/ggml-silero-v6.2.0.bin"},
        {"/m/ggml-tiny.bin", "/v/vad.bin", "/v/vad.bin"},
        {"ggml-tiny.bin", nullptr, "ggml-silero-v6.2.0.bin"},
        {"a/b/", nullptr, "a/b/ggml-silero-v6.2.0.bin"},
        {"/x", nullptr, "/ggml-silero-v6.2.0.bin"},
    };
    for (const row &r : rows) {
        char *p = vad_path_for(r.model, r.env);
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p, r.want) << r.model;
        // The path is allocated for the caller, who releases it with free.
        free(p);
    }
}

// The files that fake_exists reports as present; global for the same reason as g_env.
std::set<std::string> g_files;
int fake_exists(const char *path)
{
    return g_files.count(path) > 0;
}

TEST(Config, SileroModelIsLookedForBesideTheModelThenInTheModelFolders)
{
    // The null and empty entries stand for folders that are not known and must be skipped without
    // ending the search. The order is the order of preference, and the length 5 passed below has
    // to match.
    const char *dirs[] = {"/home/u/.local/share/tarnovox/models", nullptr, "",
                          "/usr/local/share/tarnovox/models", "/src/models"};
    struct row {
        std::set<std::string> files;
        const char *want;
    } rows[] = {
        {{}, "/m/ggml-silero-v6.2.0.bin"},  /* nowhere: beside, for the reason it gives */
        {{"/m/ggml-silero-v6.2.0.bin", "/src/models/ggml-silero-v6.2.0.bin"},
         "/m/ggml-silero-v6.2.0.bin"},
        {{"/usr/local/share/tarnovox/models/ggml-silero-v6.2.0.bin",
          "/src/models/ggml-silero-v6.2.0.bin"},
         "/usr/local/share/tarnovox/models/ggml-silero-v6.2.0.bin"},
        {{"/src/models/ggml-silero-v6.2.0.bin"}, "/src/models/ggml-silero-v6.2.0.bin"},
        {{"/home/u/.local/share/tarnovox/models/ggml-silero-v6.2.0.bin",
          "/src/models/ggml-silero-v6.2.0.bin"},
         "/home/u/.local/share/tarnovox/models/ggml-silero-v6.2.0.bin"},
    };
    for (const row &r : rows) {
        g_files = r.files;
        char *p = vad_path_search("/m/ggml-tiny.bin", dirs, 5, fake_exists);
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p, r.want);
        free(p);
    }
    /* the variable wins over every folder */
    char *p = vad_path_default("/m/ggml-tiny.bin", "/v/vad.bin");
    EXPECT_STREQ(p, "/v/vad.bin");
    free(p);
}

TEST(Config, VadPathOfAVeryLongDirectoryIsCut)
{
    // The directory has 2102 bytes and the result holds 2047, so the cut falls inside the
    // directory and no file name follows.
    std::string dir = "/" + std::string(2100, 'd') + "/";
    char *p = vad_path_for((dir + "m.bin").c_str(), nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(strlen(p), 2047u);
    EXPECT_EQ(std::string(p), dir.substr(0, 2047));
    free(p);

    std::string near = "/" + std::string(2030, 'd') + "/";  /* 2032 bytes */
    p = vad_path_for((near + "m.bin").c_str(), nullptr);
    // After 2032 bytes of directory there is room for 15 more, so the name ends at
    // "ggml-silero-v6.".
    EXPECT_EQ(std::string(p), near + std::string("ggml-silero-v6.2.0.bin").substr(0, 15));
    free(p);
}

}  // namespace
