/* What a model keeps once its streams are gone, as a host sees it: waves
 * of streams on one model, each wave's streams given speech at once and
 * stopped side by side so that their decodes overlap and the pool grows.
 * After every wave the pool is back to its first state, and the
 * process's resident size neither climbs from wave to wave nor stays far
 * above what it was once the model had loaded.
 *
 * Run in a process of its own, which holds glibc to two arenas as a host
 * may: glibc keeps the free memory at the top of each thread arena
 * resident, which malloc_trim does not give back, and that spread over an
 * arena a decode thread would hide what the library itself keeps. */
#include "support.h"
#include "tarnovox.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

/* before main, and so before any thread */
const int two_arenas = mallopt(M_ARENA_MAX, 2);

long rss_mb()
{
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    long kb = -1;
    if (!f)
        return -1;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "VmRSS:", 6) == 0)
            kb = strtol(line + 6, nullptr, 10);
    fclose(f);
    return kb / 1024;
}

int32_t states_of(tarnovox_model *m)
{
    tarnovox_model_stats st = {};
    st.size = sizeof st;
    EXPECT_EQ(tarnovox_model_get_stats(m, &st), TARNOVOX_OK);
    return st.states;
}

/* One wave: `streams` streams each given pcm, stopped side by side and
 * destroyed. Returns the most states the model had meanwhile. */
int32_t run_wave(tarnovox_model *m, const std::vector<float> &pcm, int streams)
{
    struct tarnovox_params p = tarnovox_default_params();
    p.gate = TARNOVOX_GATE_ENERGY;
    snprintf(p.language, sizeof p.language, "en");
    std::vector<tarnovox_stream *> s;
    for (int i = 0; i < streams; i++) {
        tarnovox_error err;
        tarnovox_stream *st = tarnovox_stream_create(m, &p, &err);
        EXPECT_NE(st, nullptr) << err.text;
        if (!st)
            break;
        EXPECT_EQ(tarnovox_stream_write(st, pcm.data(), (int32_t)pcm.size()), (int32_t)pcm.size());
        s.push_back(st);
    }
    std::atomic<int> left{(int)s.size()};
    std::vector<std::thread> stops;
    for (tarnovox_stream *st : s)
        stops.emplace_back([st, &left] {
            tarnovox_stream_stop(st);
            tarnovox_free_string(tarnovox_stream_read(st));
            left--;
        });
    int32_t peak = states_of(m);
    while (left > 0) {
        peak = std::max(peak, states_of(m));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (std::thread &t : stops)
        t.join();
    for (tarnovox_stream *st : s)
        tarnovox_stream_destroy(st);
    return peak;
}

TEST(MemoryAfterLoad, WavesOfStreamsGiveBackTheirStatesAndTheirMemory)
{
    std::string model = recognizer_path();
    std::string jfk = audio_file("jfk.wav");
    std::vector<float> speech = jfk.empty() ? std::vector<float>() : read_audio(jfk);
    REQUIRE_MODEL_AND_SPEECH(model, speech);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    /* A sanitizer's allocator keeps freed memory in its own quarantine and
     * takes no malloc options: what this test measures is glibc's. */
    GTEST_SKIP() << "the sanitizer's allocator is not glibc's";
#endif
    ASSERT_EQ(two_arenas, 1) << "glibc refused M_ARENA_MAX";
    speech.resize(std::min<size_t>(speech.size(), 3 * 16000));

    /* A state of the tiny model holds some 55-60 MB once it has decoded;
     * a pool that kept its four would stay 170 MB more above the load, and
     * memory a wave does not give back would climb with the waves. What
     * stays besides: what the kept state grew by in its decodes, and the
     * free top of the one thread arena (some tens of MB), which glibc
     * keeps. */
    const int WAVES = 6, STREAMS = 6;
    const long ABOVE_LOAD_MB = 140, CLIMB_MB = 64;
    struct tarnovox_model_params mp = tarnovox_model_default_params();
    mp.decode_slots = 4;
    mp.threads_per_decode = 1;
    tarnovox_error err;
    tarnovox_model *m = tarnovox_model_load(model.c_str(), &mp, &err);
    ASSERT_NE(m, nullptr) << err.text;
    long loaded = rss_mb();
    int32_t peak = 0;
    std::vector<long> after;
    for (int w = 0; w < WAVES; w++) {
        peak = std::max(peak, run_wave(m, speech, STREAMS));
        EXPECT_EQ(states_of(m), 1) << "wave " << w + 1 << ": the pool keeps only its first state";
        after.push_back(rss_mb());
    }
    std::string figures = "loaded " + std::to_string(loaded) + " MB, after each wave";
    for (long r : after)
        figures += " " + std::to_string(r);
    RecordProperty("rss_mb", figures);
    printf("%s; at most %d states\n", figures.c_str(), peak);
    ASSERT_GT(peak, 1) << "no wave needed a second state: nothing was given back";
    for (int w = 0; w < WAVES; w++)
        EXPECT_LE(after[w] - loaded, ABOVE_LOAD_MB) << "wave " << w + 1 << "; " << figures;
    EXPECT_LE(after[WAVES - 1] - after[0], CLIMB_MB) << figures;
    tarnovox_model_release(m);
}

}  // namespace
