/* Configuration from the start arguments and the environment. The input is
 * text: a first line "STEP LENGTH NPROCS" (decimal, missing numbers are 0),
 * then NAME=VALUE lines. A NAME without the TARNOVOX_ prefix gets it, so
 * that "LANGUAGE=de" sets TARNOVOX_LANGUAGE; the name MODEL instead gives
 * the model path that the VAD model path is derived from. */
#include "check.h"
#include "start_config.h"
#include "params.h"

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <strings.h>

namespace {

const char PREFIX[] = "TARNOVOX_";
const char VAD_FILE[] = "ggml-silero-v6.2.0.bin";
enum { PATH_CAP = 2048 };

/* read_config takes a plain function pointer, so the fake environment
 * lives in file scope. */
std::map<std::string, std::string> g_env;
bool g_foreign_name;

const char *fake_env(const char *name)
{
    if (std::strncmp(name, PREFIX, sizeof PREFIX - 1) != 0)
        g_foreign_name = true;
    auto it = g_env.find(name);
    return it == g_env.end() ? nullptr : it->second.c_str();
}

struct input {
    int32_t step_arg = 0;
    int32_t length_arg = 0;
    long n_procs = 0;
    bool has_model = false;
    std::string model;
};

/* Values wrap to 32 bits: the extremes are the interesting ones. */
void parse_numbers(const std::string &line, input &in)
{
    const char *p = line.c_str();
    char *end;
    in.step_arg = (int32_t)std::strtoll(p, &end, 10);
    in.length_arg = (int32_t)std::strtoll(end, &end, 10);
    in.n_procs = (long)std::strtoll(end, &end, 10);
}

void parse_line(const std::string &line, input &in)
{
    size_t eq = line.find('=');
    if (eq == std::string::npos)
        return;
    std::string name = line.substr(0, eq), value = line.substr(eq + 1);
    if (name == "MODEL") {
        in.has_model = true;
        in.model = value.c_str();
        return;
    }
    if (name.compare(0, sizeof PREFIX - 1, PREFIX) != 0)
        name = PREFIX + name;
    g_env[name] = value;
}

input parse_input(const uint8_t *data, size_t size)
{
    input in;
    g_env.clear();
    std::string text = size ? std::string(reinterpret_cast<const char *>(data), size) : "";
    size_t pos = 0;
    for (int first = 1; pos <= text.size(); first = 0) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        if (first)
            parse_numbers(line, in);
        else
            parse_line(line, in);
        pos = nl + 1;
    }
    return in;
}

/* The value read_config sees: unset and empty are the same to it. */
const char *set_value(const char *name)
{
    const char *v = fake_env(name);
    return v && v[0] ? v : nullptr;
}

void check_lengths(const stream_config &c, const input &in)
{
    FUZZ_CHECK(c.params.step_ms >= 1 && c.params.step_ms <= 10000);
    FUZZ_CHECK(c.length_ms >= c.params.step_ms && c.length_ms <= 30000);
    FUZZ_CHECK(c.params.max_utterance_ms >= 1000 && c.params.max_utterance_ms <= 30000);
    if (in.step_arg > 0 && in.step_arg <= 10000)
        FUZZ_CHECK(c.params.step_ms == in.step_arg);
    if (in.step_arg <= 0)
        FUZZ_CHECK(c.params.step_ms == 500);
    if (c.params.step_ms == in.step_arg && in.length_arg >= c.params.step_ms && in.length_arg <= 30000)
        FUZZ_CHECK(c.length_ms == in.length_arg);
    if (!set_value("TARNOVOX_MAX_UTTERANCE_MS"))
        FUZZ_CHECK(c.params.max_utterance_ms == (c.length_ms < 2000 ? 2000 : c.length_ms));

    int32_t ring = ring_capacity(c.params.max_utterance_ms, c.length_ms, c.params.step_ms);
    FUZZ_CHECK(ring > 0 && ring <= 1280000);
    /* The longest utterance and a whole window with its step must fit. */
    FUZZ_CHECK(ring >= 16 * c.params.max_utterance_ms);
    FUZZ_CHECK(ring >= 16 * (c.length_ms + c.params.step_ms));
}

void check_settings(const stream_config &c, const input &in)
{
    FUZZ_CHECK(c.n_threads >= 1 && c.n_threads <= TARNOVOX_MAX_THREADS);
    if (!set_value("TARNOVOX_THREADS")) {
        long want = in.n_procs <= 0 ? 4 : (in.n_procs > 16 ? 16 : in.n_procs);
        FUZZ_CHECK(c.n_threads == want);
    }
    FUZZ_CHECK(c.params.max_tokens >= 1);
    FUZZ_CHECK(c.params.vad_pad_ms >= 0 && c.params.vad_pad_ms <= 2000);

    FUZZ_CHECK(std::memchr(c.params.language, '\0', sizeof c.params.language) != nullptr);
    /* a language the recogniser knows, in any case, as its code; any other
     * text as it came, for the start to name it */
    const char *lang = set_value("TARNOVOX_LANGUAGE");
    char code[sizeof c.params.language];
    std::string want = !lang ? "auto"
                       : language_code(lang, code, sizeof code)
                           ? std::string(code)
                           : std::string(lang).substr(0, sizeof c.params.language - 1);
    FUZZ_CHECK(want == c.params.language);

    const char *log = fake_env("TARNOVOX_LOG");
    FUZZ_CHECK(c.quiet_logs == !(log && log[0] == '1'));
    if (!set_value("TARNOVOX_VAD_THRESHOLD"))
        FUZZ_CHECK(c.params.vad_threshold == 0.5f);
    if (!set_value("TARNOVOX_ENERGY_THRESHOLD"))
        FUZZ_CHECK(c.params.energy_threshold == 0.008f);
    /* a threshold is always a number from 0 to 1 */
    FUZZ_CHECK(std::isfinite(c.params.vad_threshold) && c.params.vad_threshold >= 0 && c.params.vad_threshold <= 1);
    FUZZ_CHECK(std::isfinite(c.params.energy_threshold) && c.params.energy_threshold >= 0 &&
               c.params.energy_threshold <= 1);
    FUZZ_CHECK(c.params.endpoint_ms >= 0 && c.params.endpoint_ms <= 5000);
    FUZZ_CHECK(c.params.sparse_live_ms >= 0 && c.params.sparse_live_ms <= 30000);
    FUZZ_CHECK(c.params.split_context == 0 || c.params.split_context == 1);
}

void check_vad_path(const input &in)
{
    const char *env = fake_env("TARNOVOX_VAD_MODEL");
    const char *model = in.has_model ? in.model.c_str() : nullptr;
    char *path = vad_path_for(model, env);
    FUZZ_CHECK(path != nullptr);
    size_t len = std::strlen(path);
    size_t env_len = env ? std::strlen(env) : 0;
    FUZZ_CHECK(len <= (env_len > PATH_CAP - 1 ? env_len : PATH_CAP - 1));

    std::string want;
    if (env && env[0])
        want = env;
    else if (!model || !std::strchr(model, '/'))
        want = VAD_FILE;
    else
        want = std::string(model, std::strrchr(model, '/') + 1) + VAD_FILE;
    /* A directory too long for the path buffer is cut, file name and all. */
    if (want.size() > PATH_CAP - 1 && !(env && env[0]))
        want.resize(PATH_CAP - 1);
    FUZZ_CHECK(want == path);
    free(path);

    const char *vad = fake_env("TARNOVOX_VAD");
    bool off = vad && (vad[0] == '0' || !strcasecmp(vad, "off") || !strcasecmp(vad, "false") ||
                       !strcasecmp(vad, "no"));
    FUZZ_CHECK((vad_switched_off(vad) != 0) == off);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    input in = parse_input(data, size);
    g_foreign_name = false;
    stream_config c;
    std::memset(&c, 0xA5, sizeof c);
    read_config(&c, in.step_arg, in.length_arg, fake_env, in.n_procs);
    FUZZ_CHECK(!g_foreign_name);
    check_lengths(c, in);
    check_settings(c, in);
    check_vad_path(in);
    return 0;
}
