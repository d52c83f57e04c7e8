/* bench-io: the cost of tarnovox_write and tarnovox_read on a running
 * stream, through the shared library as a host calls them.
 *
 * The stream runs the energy gate over silence, so the decode thread keeps
 * taking 500 ms steps (copying them out of the ring under the lock) but
 * never decodes: the writes compete with a live decode thread without
 * whisper.cpp's load on the machine. The ring is filled first, so every
 * timed write takes the overwrite path a long-running stream is always on. */
#include <tarnovox.h>

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vector>

static const char NO_VAD_MODEL[] = "/nonexistent/tarnovox-bench/no-vad-model.bin";

static bool start_silent_stream(void)
{
    unsetenv("TARNOVOX_VAD");
    setenv("TARNOVOX_VAD_MODEL", NO_VAD_MODEL, 1);
    const char *model = getenv("BENCH_MODEL");
    if (tarnovox_start(model && model[0] ? model : BENCH_DEFAULT_MODEL, 500, 5000) != 0) {
        fprintf(stderr, "bench-io: tarnovox_start failed: %s\n", tarnovox_last_error());
        return false;
    }
    std::vector<float> fill(16000 * 30, 0.0f);
    tarnovox_write(fill.data(), (int32_t)fill.size());
    return true;
}

static void drain_results(void)
{
    tarnovox_free_string(tarnovox_read());
}

static void BM_Write(benchmark::State &state)
{
    std::vector<float> chunk((size_t)state.range(0), 0.0f);
    for (auto _ : state) {
        int32_t n = tarnovox_write(chunk.data(), (int32_t)chunk.size());
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * state.range(0) * (int64_t)sizeof(float));
    state.counters["audio_s_per_s"] = benchmark::Counter(
        (double)state.iterations() * (double)state.range(0) / 16000.0,
        benchmark::Counter::kIsRate);
    drain_results();
}
BENCHMARK(BM_Write)->Arg(160)->Arg(1600)->Arg(16000);

/* Nothing is ever pending: silence under the energy gate gives no result. */
static void BM_ReadEmpty(benchmark::State &state)
{
    drain_results();
    size_t bytes = 0;
    for (auto _ : state) {
        char *doc = tarnovox_read();
        if (!doc || !strstr(doc, "\"count\":0,")) {
            state.SkipWithError("a result was pending");
            tarnovox_free_string(doc);
            break;
        }
        bytes = strlen(doc);
        tarnovox_free_string(doc);
    }
    state.counters["doc_bytes"] = (double)bytes;
}
BENCHMARK(BM_ReadEmpty);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (!start_silent_stream())
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    tarnovox_stop();
    benchmark::Shutdown();
    return 0;
}
