/* How long tarnovox_stop takes with audio still waiting: writes the first
 * N seconds of a recording in one call right after the start, so the
 * decode thread has taken next to nothing, then times the stop, which
 * decodes all of it.
 *
 *   stop-drain [--model FILE] FILE.wav [SECONDS...]   (default 0 5 25)
 */
#include "wav.h"

#include <tarnovox.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
    std::string model = BENCH_DEFAULT_MODEL, wav;
    std::vector<double> seconds;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--model") && i + 1 < argc)
            model = argv[++i];
        else if (wav.empty())
            wav = argv[i];
        else
            seconds.push_back(atof(argv[i]));
    }
    if (wav.empty()) {
        fprintf(stderr, "usage: stop-drain [--model FILE] FILE.wav [SECONDS...]\n");
        return 2;
    }
    if (seconds.empty())
        seconds = {0, 5, 25};
    std::vector<float> pcm;
    std::string err;
    if (!read_wav_16k_mono(wav, pcm, err)) {
        fprintf(stderr, "stop-drain: %s\n", err.c_str());
        return 1;
    }
    printf("%-8s %8s %8s %8s\n", "waiting", "stop_ms", "finals", "words");
    for (double s : seconds) {
        size_t n = std::min(pcm.size(), (size_t)(s * 16000));
        if (tarnovox_start(model.c_str(), 0, 0) != 0) {
            fprintf(stderr, "stop-drain: %s\n", tarnovox_last_error());
            return 1;
        }
        if (n > 0)
            tarnovox_write(pcm.data(), (int32_t)n);
        auto a = std::chrono::steady_clock::now();
        tarnovox_stop();
        auto b = std::chrono::steady_clock::now();
        char *doc = tarnovox_read();
        int finals = 0, words = 0;
        for (const char *p = doc ? doc : ""; (p = strstr(p, "\"final\":true")); p++)
            finals++;
        for (const char *p = doc ? doc : ""; (p = strstr(p, "\"text\":\"")); p++)
            for (const char *q = p + 8; *q && *q != '"'; q++)
                words += *q == ' ';
        tarnovox_free_string(doc);
        printf("%-8.1f %8lld %8d %8d\n", (double)n / 16000,
               (long long)std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count(),
               finals, words);
    }
    return 0;
}
