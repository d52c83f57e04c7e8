/* Model files whose header fields are mutated, checked, and handed to
 * whisper.cpp whenever the check accepts them. The input's first byte
 * picks the kind (even: recognition model, odd: Silero model); then come
 * six-byte records: a target byte, an operation byte and a 32-bit value.
 * A target below the header's field count changes that field (set it,
 * add to it, or set it to one of the values real models have); the next
 * few targets change one of the tensors the file would hold (a dimension,
 * its type, drop it, repeat it, rename it). The file is built whole, small
 * and with every tensor of the shape the mutated header gives it, so that
 * the check's acceptance is within reach.
 *
 * The oracle: a file the check accepts loads in whisper.cpp, gets a decode
 * state and decodes a second of audio (the Silero model: detects speech in
 * it), all without whisper.cpp asserting. An abort inside whisper.cpp ends
 * the run like a failed check. */
#include "check.h"
#include "model_file.h"
#include "model_forge.h"

#include <ggml-backend.h>
#include <ggml.h>
#include <whisper.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum { FILE_CAP = 4 << 20, MAX_FORGED_LAYERS = 300, N_SILERO_FIELDS = 19 };

const int32_t REAL_VALUES[] = {0,     1,     2,     3,     4,     5,     6,       7,      8,
                               16,    32,    64,    65,    80,    128,   129,     201,    256,
                               383,   384,   448,   511,   512,   1500,  2007,    51863,  51864,
                               51865, 51866, 51867, -1,    INT_MAX, INT_MIN};

int32_t &silero_field(forge::silero_header &h, int i)
{
    if (i < 3)
        return i == 0 ? h.window : i == 1 ? h.context : h.layers;
    if (i < 7)
        return h.in[i - 3];
    if (i < 11)
        return h.out[i - 7];
    if (i < 15)
        return h.kernel[i - 11];
    int32_t *rest[] = {&h.lstm_input, &h.lstm_hidden, &h.final_in, &h.final_out};
    return *rest[i - 15];
}

void apply(int32_t &field, uint8_t op, int32_t value)
{
    switch (op % 3) {
    case 0: field = value; break;
    case 1: field = (int32_t)((uint32_t)field + (uint32_t)value); break;
    default:
        field = REAL_VALUES[(uint32_t)value % (sizeof REAL_VALUES / sizeof REAL_VALUES[0])];
        break;
    }
}

struct tensor_op {
    int kind;
    uint8_t op;
    int32_t value;
};

void mutate_tensors(std::vector<forge::tensor> &ts, const std::vector<tensor_op> &ops)
{
    for (const tensor_op &o : ops) {
        if (ts.empty())
            return;
        size_t i = (uint32_t)o.value % ts.size();
        forge::tensor &t = ts[i];
        int32_t small = (int32_t)((uint32_t)o.value >> 16) % 4097 - 1;
        switch (o.kind) {
        case 0:
            if (!t.ne.empty())
                t.ne[o.op % t.ne.size()] = small;
            break;
        case 1: t.type = o.op % (GGML_TYPE_COUNT + 1); break;
        case 2: ts.erase(ts.begin() + (long)i); break;
        case 3: ts.push_back(ts[i]); break;
        case 4: t.name += (char)('a' + o.op % 26); break;
        default:
            if (o.op & 1 && !t.ne.empty())
                t.ne.pop_back();
            else if (t.ne.size() < 4)
                t.ne.push_back(1);
            break;
        }
    }
}

struct memory {
    const std::string *s;
    size_t at;
};

size_t mem_read(void *ctx, void *out, size_t n)
{
    memory *m = (memory *)ctx;
    size_t k = n < m->s->size() - m->at ? n : m->s->size() - m->at;
    memcpy(out, m->s->data() + m->at, k);
    m->at += k;
    return k;
}

bool mem_eof(void *ctx)
{
    memory *m = (memory *)ctx;
    return m->at >= m->s->size();
}

void mem_close(void *) {}

/* The check over the bytes as a file; true when it accepts them. */
bool accepted(const std::string &file, bool silero)
{
    FILE *f = fmemopen(const_cast<char *>(file.data()), file.size(), "rb");
    FUZZ_CHECK(f != nullptr);
    char why[256];
    int rc = silero ? check_vad_file(f, (int64_t)file.size(), why, sizeof why)
                    : check_recognizer_file(f, (int64_t)file.size(), why, sizeof why);
    fclose(f);
    FUZZ_CHECK(rc == 0 || rc == -1);
    FUZZ_CHECK(rc == 0 || why[0] != '\0');
    return rc == 0;
}

void run_recognizer(std::string file)
{
    whisper_context_params p = whisper_context_default_params();
    p.use_gpu = false;
    p.flash_attn = false;
    whisper_context *ctx = whisper_init_from_buffer_with_params_no_state(&file[0], file.size(), p);
    FUZZ_CHECK(ctx != nullptr);
    whisper_state *state = whisper_init_state(ctx);
    FUZZ_CHECK(state != nullptr);
    whisper_full_params fp = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    fp.n_threads = 1;
    fp.language = "en";
    fp.no_timestamps = true;
    fp.single_segment = true;
    fp.print_progress = false;
    fp.print_realtime = false;
    fp.print_timestamps = false;
    fp.initial_prompt = "a prompt of a few words";
    fp.temperature_inc = 0.0f;  /* no warmer retries: one decode is the test */
    std::vector<float> pcm(16000);
    for (size_t i = 0; i < pcm.size(); i++)
        pcm[i] = (float)((i * 7919) % 200) / 2000.0f - 0.05f;
    FUZZ_CHECK(whisper_full_with_state(ctx, state, fp, pcm.data(), (int)pcm.size()) == 0);
    whisper_free_state(state);
    whisper_free(ctx);
}

void run_silero(const std::string &file)
{
    memory m = {&file, 0};
    whisper_model_loader l;
    l.context = &m;
    l.read = mem_read;
    l.eof = mem_eof;
    l.close = mem_close;
    whisper_vad_context_params p = whisper_vad_default_context_params();
    p.n_threads = 1;
    p.use_gpu = false;
    whisper_vad_context *v = whisper_vad_init_with_params(&l, p);
    FUZZ_CHECK(v != nullptr);
    std::vector<float> pcm(16000, 0.01f);
    FUZZ_CHECK(whisper_vad_detect_speech_no_reset(v, pcm.data(), (int)pcm.size()));
    whisper_vad_free(v);
}

void quiet(enum ggml_log_level, const char *, void *) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    /* an abort should end the run at once, without ggml starting a
     * debugger for its backtrace */
    setenv("GGML_NO_BACKTRACE", "1", 1);
    ggml_backend_load_all();
    whisper_log_set(quiet, nullptr);
    ggml_log_set(quiet, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    bool silero = data[0] & 1;
    forge::whisper_header wh = forge::small_whisper();
    forge::silero_header sh = forge::real_silero();
    std::vector<tensor_op> ops;
    for (size_t at = 1; at + 6 <= size; at += 6) {
        uint8_t target = data[at], op = data[at + 1];
        int32_t value;
        memcpy(&value, data + at + 2, 4);
        int fields = silero ? N_SILERO_FIELDS : forge::N_WHISPER_FIELDS;
        int t = target % (fields + 6);
        if (t < fields)
            apply(silero ? silero_field(sh, t) : forge::field(wh, t), op, value);
        else
            ops.push_back({t - fields, op, value});
    }
    std::string file;
    if (silero) {
        if (sh.layers < 0 || sh.layers > 8)
            sh.layers = sh.layers < 0 ? 0 : 8;
        std::vector<forge::tensor> ts = forge::silero_tensors(sh);
        mutate_tensors(ts, ops);
        file = forge::silero_file(sh, ts, FILE_CAP);
    } else {
        std::vector<forge::tensor> ts;
        if (wh.audio_layer >= 0 && wh.audio_layer <= MAX_FORGED_LAYERS && wh.text_layer >= 0 &&
            wh.text_layer <= MAX_FORGED_LAYERS)
            ts = forge::whisper_tensors(wh);
        mutate_tensors(ts, ops);
        file = forge::whisper_file(wh, ts, FILE_CAP);
    }
    if (file.empty() || !accepted(file, silero))
        return 0;
    if (silero)
        run_silero(file);
    else
        run_recognizer(file);
    return 0;
}
