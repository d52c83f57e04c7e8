/* Model files whose header fields are each in range but disagree: every
 * load runs in a child process, so that a file reaching one of
 * whisper.cpp's asserts shows as a killed child instead of ending the
 * suite, and each must end in a clean failure naming what disagrees, or
 * load when whisper.cpp can run it. */
#include "model_forge.h"
#include "support.h"
#include "tarnovox.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct child_result {
    bool exited;      /* ended by _exit, not by a signal */
    int signal;       /* the signal that ended it otherwise */
    std::string out;  /* what it reported */
};

std::ostream &operator<<(std::ostream &o, const child_result &r)
{
    return r.exited ? o << "child reported \"" << r.out << "\""
                    : o << "child killed by " << strsignal(r.signal);
}

/* Runs fn in a child process and returns its text. The child is given a
 * minute, so that a hang fails the case rather than the suite. */
child_result in_child(const std::function<std::string()> &fn)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {false, 0, "pipe failed"};
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        alarm(60);
        std::string out = fn();
        ssize_t w = write(fds[1], out.data(), out.size());
        _exit(w == (ssize_t)out.size() ? 0 : 3);
    }
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
        return {false, WTERMSIG(status), out};
    return {WIFEXITED(status) && WEXITSTATUS(status) == 0, 0, out};
}

/* A folder of this process's own: runs of the suite side by side must not
 * write each other's files. */
std::string scratch_dir()
{
    std::string dir = testing::TempDir() + "/model-check-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    return dir;
}

std::string write_file(const std::string &name, const std::string &bytes)
{
    std::string path = scratch_dir() + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    EXPECT_TRUE(out) << "could not write " << path;
    return path;
}

std::string read_whole(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/* "OK", or the code and the text of the failure. */
std::string outcome(int code, const char *text)
{
    return code == TARNOVOX_OK ? std::string("OK") : std::to_string(code) + ": " + text;
}

/* Loads path as tarnovox_model_load does for a host, without a Silero
 * model. */
std::string load_outcome(const std::string &path)
{
    tarnovox_model_params mp = tarnovox_model_default_params();
    mp.vad_model_path = "";
    tarnovox_error err;
    tarnovox_model *m = tarnovox_model_load(path.c_str(), &mp, &err);
    tarnovox_model_release(m);
    return outcome(err.code, err.text);
}

void expect_outcome(const child_result &r, const char *reason)
{
    ASSERT_TRUE(r.exited) << r;
    if (!reason) {
        EXPECT_EQ(r.out, "OK");
        return;
    }
    std::string want = std::to_string(TARNOVOX_E_MODEL) + ": ";
    EXPECT_EQ(r.out.substr(0, want.size()), want) << r;
    EXPECT_NE(r.out.find(reason), std::string::npos) << r;
}

struct header_patch {
    int offset;  /* bytes from the start of the file */
    int32_t value;
};

/* The real model with header fields changed: the tensors stay those of
 * the real header. */
TEST(ModelCheck, HeaderFieldsOfTheRealModelThatDisagreeFailCleanly)
{
    std::string path = recognizer_path();
    REQUIRE_FILE(path);
    const std::string real = read_whole(path);
    ASSERT_GT(real.size(), 100000u);
    enum { VOCAB = 4, AUDIO_HEADS = 16, AUDIO_LAYERS = 20, TEXT_STATE = 28, TEXT_HEADS = 32,
           TEXT_LAYERS = 36, MELS = 40, FTYPE = 44, FILTER_MEL = 48, FILTER_FFT = 52 };
    struct row {
        const char *what;
        std::vector<header_patch> patch;
        const char *reason;  /* null: the model loads */
    } rows[] = {
        {"unchanged", {}, nullptr},
        {"5 audio heads", {{AUDIO_HEADS, 5}}, "audio state 384 does not split into 5 heads"},
        {"7 text heads", {{TEXT_HEADS, 7}}, "text state 384 does not split into 7 heads"},
        {"text state 192", {{TEXT_STATE, 192}}, "text state 192 differs from the audio state 384"},
        /* the same bytes of mel filters in other rows and columns */
        {"67 mel filters of 240", {{FILTER_MEL, 67}, {FILTER_FFT, 240}},
         "mel filter count 67 differs from the mel band count 80"},
        {"67 bands and filters of 240", {{MELS, 67}, {FILTER_MEL, 67}, {FILTER_FFT, 240}},
         "mel filter length 240 is not 201"},
        {"vocabulary of 51866", {{VOCAB, 51866}},
         "tensor decoder.token_embedding.weight has the wrong shape"},
        {"vocabulary of 50000", {{VOCAB, 50000}}, "vocabulary size 50000 out of range"},
        {"3 audio layers", {{AUDIO_LAYERS, 3}}, "unexpected tensor encoder.blocks.3."},
        {"60 text layers", {{TEXT_LAYERS, 60}}, "text layer count 60 out of range"},
        {"file type F16", {{FTYPE, 1}},
         "tensor decoder.token_embedding.weight is q8_0, the header makes it f16"},
        /* a file type ggml has no tensor type for: ggml asserts if asked */
        {"file type 4", {{FTYPE, 4}}, "unknown file type 4"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::string bytes = real;
        for (const header_patch &p : r.patch)
            memcpy(&bytes[(size_t)p.offset], &p.value, 4);
        std::string file = write_file("patched-model.bin", bytes);
        expect_outcome(in_child([&] { return load_outcome(file); }), r.reason);
        unlink(file.c_str());
    }
}

/* Small files whose tensors follow their header, so that the header's
 * relations are all that can be wrong. */
TEST(ModelCheck, SmallModelsLoadExactlyWhenTheirHeaderHolds)
{
    using forge::tensor;
    using forge::whisper_header;
    typedef std::function<void(whisper_header &)> header_change;
    typedef std::function<void(std::vector<tensor> &)> tensor_change;
    auto state = [](int32_t s, int32_t heads) {
        return [=](whisper_header &h) {
            h.audio_state = h.text_state = s;
            h.audio_head = h.text_head = heads;
        };
    };
    auto tensor_named = [](std::vector<tensor> &ts, const char *name) -> tensor & {
        for (tensor &t : ts)
            if (t.name == name)
                return t;
        ADD_FAILURE() << "no tensor " << name;
        return ts[0];
    };
    struct row {
        const char *what;
        header_change header;
        tensor_change tensors;
        const char *reason;  /* null: the model loads */
    } rows[] = {
        {"as made", nullptr, nullptr, nullptr},
        {"F32", [](whisper_header &h) { h.ftype = 0; }, nullptr, nullptr},
        {"Q8_0 of state 32", [&](whisper_header &h) { state(32, 4)(h); h.ftype = 7; }, nullptr,
         nullptr},
        {"Q8_0 of state 8", [](whisper_header &h) { h.ftype = 7; }, nullptr,
         "does not fill the blocks of q8_0"},
        {"one head", state(8, 1), nullptr, nullptr},
        {"3 audio heads", [](whisper_header &h) { h.audio_head = 3; }, nullptr,
         "audio state 8 does not split into 3 heads"},
        {"3 text heads", [](whisper_header &h) { h.text_head = 3; }, nullptr,
         "text state 8 does not split into 3 heads"},
        {"text state 16", [](whisper_header &h) { h.text_state = 16; }, nullptr,
         "text state 16 differs from the audio state 8"},
        {"16 mel filters for 8 bands", [](whisper_header &h) { h.filter_mel = 16; }, nullptr,
         "mel filter count 16 differs from the mel band count 8"},
        {"filters of 200", [](whisper_header &h) { h.filter_fft = 200; }, nullptr,
         "mel filter length 200 is not 201"},
        {"vocabulary 51863", [](whisper_header &h) { h.n_vocab = 51863; }, nullptr,
         "vocabulary size 51863 out of range"},
        {"vocabulary 51866", [](whisper_header &h) { h.n_vocab = 51866; }, nullptr, nullptr},
        {"vocabulary 51867", [](whisper_header &h) { h.n_vocab = 51867; }, nullptr,
         "vocabulary size 51867 out of range"},
        {"more tokens than the vocabulary", [](whisper_header &h) { h.n_tokens = 51865; },
         nullptr, "token count 51865 exceeds the vocabulary size 51864"},
        {"no tokens", [](whisper_header &h) { h.n_tokens = 0; }, nullptr,
         "the vocabulary has no space token"},
        {"64 audio and 48 text layers",
         [](whisper_header &h) { h.audio_layer = 64; h.text_layer = 48; }, nullptr, nullptr},
        {"65 audio layers", [](whisper_header &h) { h.audio_layer = 65; }, nullptr,
         "audio layer count 65 out of range"},
        {"49 text layers", [](whisper_header &h) { h.text_layer = 49; }, nullptr,
         "text layer count 49 out of range"},
        {"text context 8", [](whisper_header &h) { h.text_ctx = 8; }, nullptr,
         "text context 8 out of range"},
        {"a tensor one wider", nullptr,
         [&](std::vector<tensor> &ts) { tensor_named(ts, "encoder.conv2.bias").ne[1] = 9; },
         "tensor encoder.conv2.bias has the wrong shape"},
        {"a tensor of another size", nullptr,
         [&](std::vector<tensor> &ts) {
             tensor_named(ts, "encoder.conv1.weight").type = GGML_TYPE_F32;
         },
         "tensor encoder.conv1.weight is f32, the header makes it f16"},
        /* whisper.cpp compares bytes, not types: BF16 takes F16's place */
        {"BF16 for F16", nullptr,
         [&](std::vector<tensor> &ts) {
             tensor_named(ts, "encoder.conv1.weight").type = GGML_TYPE_BF16;
         },
         nullptr},
        {"a tensor missing", nullptr, [](std::vector<tensor> &ts) { ts.pop_back(); },
         "missing"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        whisper_header h = forge::small_whisper();
        if (r.header)
            r.header(h);
        std::vector<tensor> ts = forge::whisper_tensors(h);
        if (r.tensors)
            r.tensors(ts);
        std::string bytes = forge::whisper_file(h, ts);
        ASSERT_FALSE(bytes.empty());
        std::string file = write_file("small-model.bin", bytes);
        expect_outcome(in_child([&] { return load_outcome(file); }), r.reason);
    }
}

/* A Silero file is judged when a stream asks for its gate: the stream is
 * made, or refused with TARNOVOX_E_VAD and the reason. */
TEST(ModelCheck, SileroFilesWhoseGraphWouldNotFitAreRefused)
{
    std::string recognizer = write_file(
        "small-recognizer.bin",
        forge::whisper_file(forge::small_whisper(), forge::whisper_tensors(forge::small_whisper())));
    typedef std::function<void(forge::silero_header &)> change;
    struct row {
        const char *what;
        change header;
        const char *reason;  /* null: the gate loads */
    } rows[] = {
        {"the real layout", nullptr, nullptr},
        {"window 511", [](forge::silero_header &h) { h.window = 511; },
         "window size 511 gives fewer than 4 frames at stride 128"},
        {"window 64", [](forge::silero_header &h) { h.window = 64; }, "window size 64"},
        {"window 1024", [](forge::silero_header &h) { h.window = 1024; }, nullptr},
        {"window 320 at stride 64",
         [](forge::silero_header &h) { h.window = 320; h.lstm_input = 64; }, nullptr},
        {"window 319 at stride 64",
         [](forge::silero_header &h) { h.window = 319; h.lstm_input = 64; },
         "window size 319 gives fewer than 4 frames at stride 64"},
        {"64 LSTM cells", [](forge::silero_header &h) { h.lstm_hidden = 64; },
         "LSTM hidden size 64 is not 128"},
        {"final input 129", [](forge::silero_header &h) { h.final_in = 129; },
         "final layer input size 129 is more than the 128 LSTM cells"},
        {"final input 1", [](forge::silero_header &h) { h.final_in = 1; }, nullptr},
        {"first kernel 5", [](forge::silero_header &h) { h.kernel[0] = 5; }, nullptr},
        {"first kernel 7", [](forge::silero_header &h) { h.kernel[0] = 7; },
         "encoder kernel 0 of size 7 is longer than its input"},
        {"second kernel 1", [](forge::silero_header &h) { h.kernel[1] = 1; },
         "encoder kernels 3, 1, 3, 3 leave 2 steps, not 1"},
        {"last kernel 4", [](forge::silero_header &h) { h.kernel[3] = 4; },
         "encoder kernel 3 of size 4 is longer than its input"},
        {"64 channels out of the first layer",
         [](forge::silero_header &h) { h.out[0] = 64; h.in[1] = 64; },
         "encoder layer 0 maps 129 to 64 channels, not 129 to 128"},
        {"3 layers", [](forge::silero_header &h) { h.layers = 3; },
         "encoder layer count 3 out of range"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        forge::silero_header h = forge::real_silero();
        if (r.header)
            r.header(h);
        std::string vad = write_file("small-silero.bin",
                                     forge::silero_file(h, forge::silero_tensors(h)));
        child_result c = in_child([&] {
            tarnovox_model_params mp = tarnovox_model_default_params();
            mp.vad_model_path = vad.c_str();
            tarnovox_error err;
            tarnovox_model *m = tarnovox_model_load(recognizer.c_str(), &mp, &err);
            if (!m)
                return "model: " + outcome(err.code, err.text);
            tarnovox_params p = tarnovox_default_params();
            p.gate = TARNOVOX_GATE_SILERO;
            tarnovox_stream *s = tarnovox_stream_create(m, &p, &err);
            tarnovox_stream_destroy(s);
            std::string silero = outcome(err.code, err.text);
            /* gate auto takes the energy gate instead, and says why */
            tarnovox_error note;
            tarnovox_stream *a = tarnovox_stream_create(m, nullptr, &note);
            if (!a)
                return silero + "\nauto failed: " + outcome(note.code, note.text);
            int32_t gate = tarnovox_stream_gate(a, &note);
            tarnovox_stream_destroy(a);
            tarnovox_model_release(m);
            return silero + "\n" + std::to_string(gate) + " " + outcome(note.code, note.text);
        });
        ASSERT_TRUE(c.exited) << c;
        std::string silero = c.out.substr(0, c.out.find('\n'));
        std::string under_auto = c.out.substr(silero.size() + 1);
        if (!r.reason) {
            EXPECT_EQ(silero, "OK");
            EXPECT_EQ(under_auto, std::to_string(TARNOVOX_GATE_SILERO) + " OK");
            continue;
        }
        std::string want = std::to_string(TARNOVOX_E_VAD) + ": ";
        EXPECT_EQ(silero.substr(0, want.size()), want) << c;
        EXPECT_NE(silero.find(r.reason), std::string::npos) << c;
        want = std::to_string(TARNOVOX_GATE_ENERGY) + " " + want + "VAD model ";
        EXPECT_EQ(under_auto.substr(0, want.size()), want) << c;
        EXPECT_NE(under_auto.find(r.reason), std::string::npos) << c;
    }
}

/* A broken Silero file beside the model, found without being asked for:
 * the seven calls run on the energy gate and say why. */
TEST(ModelCheck, BrokenSileroBesideTheModelLeavesTheEnergyGate)
{
    std::string model = recognizer_path();
    REQUIRE_FILE(model);
    std::string dir = scratch_dir() + "/silero-beside";
    mkdir(dir.c_str(), 0700);
    std::string link = dir + "/ggml-tiny-q8_0.bin";
    unlink(link.c_str());
    ASSERT_EQ(symlink(model.c_str(), link.c_str()), 0);
    forge::silero_header h = forge::real_silero();
    h.window = 511;
    std::string vad = dir + "/ggml-silero-v6.2.0.bin";
    std::ofstream(vad, std::ios::binary) << forge::silero_file(h, forge::silero_tensors(h));
    child_result c = in_child([&] {
        unsetenv("TARNOVOX_VAD_MODEL");
        unsetenv("TARNOVOX_VAD");
        unsetenv("TARNOVOX_GATE");
        if (tarnovox_start(link.c_str(), 0, 0) != 0)
            return std::string("start failed: ") + tarnovox_last_error();
        std::string error = tarnovox_last_error();
        document d = read_document();
        tarnovox_stop();
        return d.stats.gate + "\n" + d.stats.gate_note + "\n" + error;
    });
    ASSERT_TRUE(c.exited) << c;
    std::string gate = c.out.substr(0, c.out.find('\n'));
    std::string rest = c.out.substr(gate.size() + 1);
    std::string note = rest.substr(0, rest.find('\n'));
    std::string error = rest.substr(note.size() + 1);
    EXPECT_EQ(gate, "energy") << c;
    EXPECT_EQ(note, "VAD model " + vad +
                        " not used (window size 511 gives fewer than 4 frames at stride 128); "
                        "the energy gate serves");
    EXPECT_EQ(error, note);
}

}  // namespace
