/* The offline baseline: the same model over the whole recording in one
 * whisper_full call, with the library's decode parameters. */
#ifndef BENCH_OFFLINE_H
#define BENCH_OFFLINE_H

#include <string>
#include <vector>

/* The decode settings the library takes from its environment at start. */
struct decode_settings {
    int threads;
    int max_tokens;
    std::string language;  /* "auto" or a code */
};

/* Read the way the library reads them, so both sides decode alike. */
decode_settings decode_settings_from_env(void);

struct offline_result {
    bool ok = false;
    std::string error;
    std::string text;
    double load_ms = 0;
    double decode_ms = 0;  /* the whisper_full call alone */
};

/* Loads the model, decodes pcm whole, frees the model. */
offline_result decode_offline(const std::string &model, const std::vector<float> &pcm,
                              const decode_settings &s);

#endif
