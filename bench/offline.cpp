/*
 * Decodes a whole PCM buffer in a single whisper_full call and times the model load and the decode
 * separately. decode_settings_from_env collects the thread count, token limit and language;
 * decode_offline takes them as an argument, turns them into whisper parameters and joins the
 * resulting segments into one string. Failure is reported through ok and error in the result, not
 * by an exception of its own.
 */
#include "offline.h"
#include "process_stats.h"

#include <ggml-backend.h>
#include <whisper.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Unset, empty, non-numeric, zero and negative values all give the fallback. strtol stops at the
// first non-digit, so "8x" reads as 8.
static int env_int(const char *name, int fallback)
{
    const char *v = getenv(name);
    if (!v || !v[0])
        return fallback;
    int x = (int)strtol(v, NULL, 10);
    return x > 0 ? x : fallback;
}

decode_settings decode_settings_from_env(void)
{
    long procs = sysconf(_SC_NPROCESSORS_ONLN);
    decode_settings s;
    // Without an override, 8 online processors give 8 threads, 64 give 16, and a failed sysconf
    // (-1) gives 4.
    s.threads = env_int("TARNOVOX_THREADS", procs <= 0 ? 4 : (procs > 16 ? 16 : (int)procs));
    s.max_tokens = env_int("TARNOVOX_MAX_TOKENS", 256);
    const char *lang = getenv("TARNOVOX_LANGUAGE");
    s.language = (lang && lang[0]) ? lang : "auto";
    return s;
}

/* As the library's decoder sets them, except audio_ctx, left at the
 * model's full context for full-length windows. */
static whisper_full_params offline_params(const decode_settings &s)
{
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.n_threads = s.threads;
    p.translate = false;
    p.no_context = true;
    p.no_timestamps = false;
    p.single_segment = false;
    p.print_special = false;
    p.print_progress = false;
    p.print_realtime = false;
    p.print_timestamps = false;
    p.max_tokens = s.max_tokens;
    // Borrows the string's buffer, so s must outlive the whisper_full call that uses these
    // parameters.
    p.language = s.language.c_str();
    p.detect_language = false;
    p.suppress_blank = true;
    // A zero increment turns off whisper's retries at higher temperatures.
    p.temperature_inc = 0.0f;
    return p;
}

/* The library drops segments that open with "(", "*" or "[" (sound
 * annotations); the baseline drops them too so neither side is charged
 * for words the other never shows. */
static bool is_annotation(const char *text)
{
    while (*text == ' ' || *text == '\t' || *text == '\n')
        text++;
    // A blank segment counts as an annotation too, so it adds no stray separator to the joined
    // text.
    return *text == '(' || *text == '*' || *text == '[' || *text == '\0';
}

static std::string joined_text(struct whisper_context *ctx)
{
    std::string out;
    int n = whisper_full_n_segments(ctx);
    for (int i = 0; i < n; i++) {
        const char *seg = whisper_full_get_segment_text(ctx, i);
        if (!seg || is_annotation(seg))
            continue;
        if (!out.empty())
            out += ' ';
        out += seg;
    }
    return out;
}

static void quiet(enum ggml_log_level level, const char *text, void *)
{
    if (level == GGML_LOG_LEVEL_ERROR)
        fputs(text, stderr);
}

offline_result decode_offline(const std::string &model, const std::vector<float> &pcm,
                              const decode_settings &s)
{
    offline_result r;
    whisper_log_set(quiet, NULL);
    // Backends must be registered before the model load looks for one.
    ggml_backend_load_all();
    whisper_context_params cp = whisper_context_default_params();
    cp.use_gpu = false;
    cp.flash_attn = false;
    int64_t t0 = mono_us();
    struct whisper_context *ctx = whisper_init_from_file_with_params(model.c_str(), cp);
    r.load_ms = (mono_us() - t0) / 1000.0;
    if (!ctx) {
        r.error = "failed to load " + model;
        return r;
    }
    whisper_full_params p = offline_params(s);
    int64_t t1 = mono_us();
    int rc = whisper_full(ctx, p, pcm.data(), (int)pcm.size());
    r.decode_ms = (mono_us() - t1) / 1000.0;
    if (rc == 0) {
        // joined_text copies the segment text, which belongs to ctx, so it has to run before
        // whisper_free.
        r.text = joined_text(ctx);
        r.ok = true;
    } else {
        r.error = "whisper_full failed with code " + std::to_string(rc);
    }
    whisper_free(ctx);
    return r;
}
