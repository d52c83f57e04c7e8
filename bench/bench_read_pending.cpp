/* bench-read-pending: tarnovox_read with 0, 10 and 100 results pending.
 *
 * Results are queued with pend_push under the stream's mu before each read, outside
 * the timed region (manual timing covers the read and the free alone).
 * The stream itself is started normally, with the energy gate and no
 * audio, so the decode thread sleeps and adds nothing to the list. */
#include "default_stream.h"
#include "stream.h"
#include "tarnovox.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char NO_VAD_MODEL[] = "/nonexistent/tarnovox-bench/no-vad-model.bin";

/* About the length of one spoken sentence's result. */
static const char SENTENCE[] = "and so my fellow americans ask not what your country can do for you";

static void queue_results(int n)
{
    /* the default stream, taken out and put back */
    tarnovox_stream *st = default_stream_swap(NULL);
    default_stream_swap(st);
    pthread_mutex_lock(&st->mu);
    for (int i = 0; i < n; i++) {
        int64_t t0 = 1000 * (int64_t)i;
        pend_push(st, i / 2 + 1, t0, t0 + 900, SENTENCE, 300, i % 2);
    }
    pthread_mutex_unlock(&st->mu);
}

static char expected_count[32];

static void BM_ReadPending(benchmark::State &state)
{
    int n = (int)state.range(0);
    snprintf(expected_count, sizeof expected_count, "{\"count\":%d,", n);
    size_t bytes = 0;
    for (auto _ : state) {
        queue_results(n);
        auto t0 = std::chrono::steady_clock::now();
        char *doc = tarnovox_read();
        auto t1 = std::chrono::steady_clock::now();
        bool right = doc && !strncmp(doc, expected_count, strlen(expected_count));
        bytes = doc ? strlen(doc) : 0;
        tarnovox_free_string(doc);
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        if (!right) {
            state.SkipWithError("document did not hold the queued results");
            break;
        }
    }
    state.counters["doc_bytes"] = (double)bytes;
}
BENCHMARK(BM_ReadPending)->Arg(0)->Arg(10)->Arg(100)->UseManualTime();

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    unsetenv("TARNOVOX_VAD");
    setenv("TARNOVOX_VAD_MODEL", NO_VAD_MODEL, 1);
    const char *model = getenv("BENCH_MODEL");
    if (tarnovox_start(model && model[0] ? model : BENCH_DEFAULT_MODEL, 500, 5000) != 0) {
        fprintf(stderr, "bench-read-pending: tarnovox_start failed: %s\n", tarnovox_last_error());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    tarnovox_stop();
    benchmark::Shutdown();
    return 0;
}
