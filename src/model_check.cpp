/* Checks a model file before whisper.cpp reads it. whisper.cpp trusts its
 * input: a cut-short file throws from inside a later decode, a file of the
 * other kind aborts the process, and a failed load leaks what it had
 * allocated. Its graphs also assert on header values that are each in
 * range but disagree (a state that the heads do not divide, a Silero
 * window too short for the frames its graph takes), killing the host at
 * the first decode state or the VAD load. Here the header and its
 * relations, every tensor header with the shape and size whisper.cpp
 * derives from the header, and the extent of every tensor's data are
 * walked first, so that only a file whisper.cpp loads and runs reaches
 * it. */
#include "model_file.h"

#include <ggml.h>
#include <whisper.h>

#include <map>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <string>

namespace {

// Walks a model file from front to back through one reader, which holds the position, the size and
// the first failure. Both entry points go through run_check, which is given the header walk for
// its kind of file; that walk reads the header in file order, builds the set of tensor names from
// the layer counts it read, and ends in walk_tensors. Failure is sticky: after it take and skip
// refuse to move, so several reads can run in a row before r.failed is tested. Tensor data is
// stepped over, not examined.
enum : uint32_t { GGML_MAGIC = 0x67676d6c };

/* whisper.cpp builds each graph within a fixed number of nodes and aborts
 * past it: about 85 audio or 54 text layers with the Debian build. The
 * largest real models have 32 of each. */
enum { MAX_AUDIO_LAYERS = 64, MAX_TEXT_LAYERS = 48 };

/* A prompt of half the text context follows the start tokens in the
 * decoder's positional embedding: a shorter context than this runs the
 * decode past its last row. Real models have 448. */
enum { MIN_TEXT_CTX = 16 };

/* The vocabularies of the English-only, multilingual and large-v3 models.
 * whisper.cpp places its special tokens at fixed ids from 50256 on and
 * derives the language count from the size: a smaller vocabulary puts
 * them past the token embedding, a larger one names languages it does
 * not know. */
enum { MIN_VOCAB = 51864, MAX_VOCAB = 51866 };

// at mirrors the position of f and stays within 0..size, so size - at is what is left. why is the
// caller's buffer of cap bytes.
struct reader {
    FILE *f;
    int64_t size;
    int64_t at;
    char *why;
    size_t cap;
    bool failed;
};

void failf(reader &r, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

void failf(reader &r, const char *fmt, ...)
{
    if (!r.failed) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(r.why, r.cap, fmt, ap);
        va_end(ap);
    }
    r.failed = true;
}

bool take(reader &r, void *out, int64_t n)
{
    if (r.failed)
        return false;
    if (n < 0 || n > r.size - r.at || fread(out, 1, (size_t)n, r.f) != (size_t)n) {
        failf(r, "cut short");
        return false;
    }
    r.at += n;
    return true;
}

bool skip(reader &r, int64_t n)
{
    if (r.failed)
        return false;
    if (n < 0 || n > r.size - r.at || fseeko(r.f, (off_t)n, SEEK_CUR) != 0) {
        failf(r, "cut short");
        return false;
    }
    r.at += n;
    return true;
}

int32_t int_in(reader &r, int32_t lo, int32_t hi, const char *name)
{
    int32_t v = 0;
    if (!take(r, &v, 4))
        return 0;
    if (v < lo || v > hi)
        failf(r, "%s %d out of range (%d to %d)", name, (int)v, (int)lo, (int)hi);
    return v;
}

bool magic_ok(reader &r)
{
    uint32_t m = 0;
    if (!take(r, &m, 4))
        return false;
    if (m != GGML_MAGIC) {
        failf(r, "not a ggml model file");
        return false;
    }
    return true;
}

/* A tensor as whisper.cpp creates it from the header: its type and its
 * four dimensions, unused ones 1. */
struct shape {
    int32_t type;
    int64_t ne[4];
};

typedef std::map<std::string, shape> tensor_table;

void expect(tensor_table &t, const std::string &name, int32_t type, int64_t ne0,
            int64_t ne1 = 1, int64_t ne2 = 1)
{
    t[name] = shape{type, {ne0, ne1, ne2, 1}};
}

/* Bytes of a tensor of shape s, as whisper.cpp reads them; -1 when they
 * would pass limit. Each factor is checked before it multiplies, so that
 * none can overflow. */
int64_t tensor_bytes(const shape &s, int64_t limit)
{
    int64_t bytes = (int64_t)ggml_row_size((enum ggml_type)s.type, s.ne[0]);
    for (int i = 1; i < 4; i++) {
        if (bytes > 0 && s.ne[i] > limit / bytes)
            return -1;
        bytes *= s.ne[i];
    }
    return bytes > limit ? -1 : bytes;
}

/* Tensor headers and data to the end of the file. Each tensor must be one
 * of the table, once, of its shape, and of a type whose bytes are the ones
 * whisper.cpp reads for it (it compares sizes, not types); every tensor of
 * the table must be there. */
void walk_tensors(reader &r, const tensor_table &expected, int min_dims)
{
    std::map<std::string, bool> seen;
    while (!r.failed && r.at < r.size) {
        int32_t n_dims = int_in(r, min_dims, 4, "tensor dimension count");
        int32_t name_len = int_in(r, 1, 255, "tensor name length");
        int32_t type = int_in(r, 0, GGML_TYPE_COUNT - 1, "tensor type");
        if (r.failed)
            return;
        enum ggml_type t = (enum ggml_type)type;
        if (ggml_type_size(t) == 0 || ggml_blck_size(t) <= 0) {
            failf(r, "unknown tensor type %d", (int)type);
            return;
        }
        int64_t ne[4] = {1, 1, 1, 1};
        for (int i = 0; i < n_dims; i++)
            ne[i] = int_in(r, 1, 1 << 30, "tensor dimension");
        char name[256];
        if (!take(r, name, name_len))
            return;
        name[name_len] = '\0';
        tensor_table::const_iterator it = expected.find(name);
        if (it == expected.end()) {
            failf(r, "unexpected tensor %s", name);
            return;
        }
        if (seen.count(name)) {
            failf(r, "tensor %s twice", name);
            return;
        }
        seen[name] = true;
        const shape &want = it->second;
        if (memcmp(ne, want.ne, sizeof ne) != 0) {
            failf(r, "tensor %s has the wrong shape: [%lld, %lld, %lld, %lld], the header "
                     "makes it [%lld, %lld, %lld, %lld]",
                  name, (long long)ne[0], (long long)ne[1], (long long)ne[2], (long long)ne[3],
                  (long long)want.ne[0], (long long)want.ne[1], (long long)want.ne[2],
                  (long long)want.ne[3]);
            return;
        }
        enum ggml_type wt = (enum ggml_type)want.type;
        if (want.ne[0] % ggml_blck_size(wt) != 0) {
            failf(r, "tensor %s does not fill the blocks of %s", name, ggml_type_name(wt));
            return;
        }
        int64_t left = r.size - r.at;
        int64_t bytes = tensor_bytes(want, left);
        if (bytes < 0) {
            failf(r, "tensor %s runs past the end of the file", name);
            return;
        }
        /* whisper.cpp's own rule: the elements at the file's type size,
         * in blocks of the expected type, make the expected bytes */
        int64_t count = ne[0] * ne[1] * ne[2] * ne[3];
        if (count / ggml_blck_size(wt) * (int64_t)ggml_type_size(t) != bytes) {
            failf(r, "tensor %s is %s, the header makes it %s", name, ggml_type_name(t),
                  ggml_type_name(wt));
            return;
        }
        skip(r, bytes);
    }
    if (r.failed)
        return;
    for (tensor_table::const_iterator it = expected.begin(); it != expected.end(); ++it)
        if (!seen.count(it->first)) {
            failf(r, "tensor %s missing", it->first.c_str());
            return;
        }
}

/* The tensors whisper.cpp's loader makes for these header values, with
 * the weight type w for the large matrices. */
tensor_table whisper_tensors(int32_t n_vocab, int32_t audio_ctx, int32_t state, int32_t audio_layers,
                             int32_t text_ctx, int32_t text_layers, int32_t n_mels, int32_t w)
{
    const int32_t F32 = GGML_TYPE_F32;
    const int32_t conv = w == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    tensor_table t;
    expect(t, "encoder.positional_embedding", F32, state, audio_ctx);
    expect(t, "encoder.conv1.weight", conv, 3, n_mels, state);
    expect(t, "encoder.conv1.bias", F32, 1, state);
    expect(t, "encoder.conv2.weight", conv, 3, state, state);
    expect(t, "encoder.conv2.bias", F32, 1, state);
    expect(t, "encoder.ln_post.weight", F32, state);
    expect(t, "encoder.ln_post.bias", F32, state);
    expect(t, "decoder.positional_embedding", F32, state, text_ctx);
    expect(t, "decoder.token_embedding.weight", w, state, n_vocab);
    expect(t, "decoder.ln.weight", F32, state);
    expect(t, "decoder.ln.bias", F32, state);
    for (int i = 0; i < audio_layers + text_layers; i++) {
        std::string b = i < audio_layers ? "encoder.blocks." + std::to_string(i) + "."
                                         : "decoder.blocks." + std::to_string(i - audio_layers) + ".";
        const int kinds = i < audio_layers ? 1 : 2;
        expect(t, b + "mlp_ln.weight", F32, state);
        expect(t, b + "mlp_ln.bias", F32, state);
        expect(t, b + "mlp.0.weight", w, state, 4 * (int64_t)state);
        expect(t, b + "mlp.0.bias", F32, 4 * (int64_t)state);
        expect(t, b + "mlp.2.weight", w, 4 * (int64_t)state, state);
        expect(t, b + "mlp.2.bias", F32, state);
        for (int k = 0; k < kinds; k++) {
            std::string a = b + (k == 0 ? "attn" : "cross_attn");
            expect(t, a + "_ln.weight", F32, state);
            expect(t, a + "_ln.bias", F32, state);
            expect(t, a + ".query.weight", w, state, state);
            expect(t, a + ".query.bias", F32, state);
            expect(t, a + ".key.weight", w, state, state);
            expect(t, a + ".value.weight", w, state, state);
            expect(t, a + ".value.bias", F32, state);
            expect(t, a + ".out.weight", w, state, state);
            expect(t, a + ".out.bias", F32, state);
        }
    }
    return t;
}

/* The weight type of a whisper.cpp file type, or GGML_TYPE_COUNT for one
 * it cannot load. ggml asserts on file types it has no tensor type for
 * (4, Q4_1 with some F16, among them), so they are sorted out before it
 * is asked. */
int32_t weight_type(int32_t ftype)
{
    int32_t base = ftype % GGML_QNT_VERSION_FACTOR;
    if (base < 0 || base > 28 || (base >= 4 && base <= 6))
        return GGML_TYPE_COUNT;
    return ggml_ftype_to_ggml_type((enum ggml_ftype)base);
}

void check_whisper(reader &r)
{
    if (!magic_ok(r))
        return;
    int32_t n_vocab = int_in(r, MIN_VOCAB, MAX_VOCAB, "vocabulary size");
    int32_t audio_ctx = int_in(r, 1, 1500, "audio context");
    int32_t audio_state = int_in(r, 1, 16384, "audio state");
    int32_t audio_heads = int_in(r, 1, 256, "audio head count");
    int32_t audio_layers = int_in(r, 1, MAX_AUDIO_LAYERS, "audio layer count");
    int32_t text_ctx = int_in(r, MIN_TEXT_CTX, 4096, "text context");
    int32_t text_state = int_in(r, 1, 16384, "text state");
    int32_t text_heads = int_in(r, 1, 256, "text head count");
    int32_t text_layers = int_in(r, 1, MAX_TEXT_LAYERS, "text layer count");
    int32_t n_mels = int_in(r, 1, 512, "mel band count");
    int32_t ftype = int_in(r, 0, 1 << 20, "file type");
    if (r.failed)
        return;
    int32_t wtype = weight_type(ftype);
    if (wtype == GGML_TYPE_COUNT)
        return failf(r, "unknown file type %d", (int)ftype);
    /* The attention graphs split the state into its heads, and the
     * decoder's cross attention multiplies the text state with the audio
     * encoder's output: whisper.cpp asserts on both when it makes a
     * decode state. */
    if (audio_state % audio_heads != 0)
        return failf(r, "audio state %d does not split into %d heads", (int)audio_state,
                     (int)audio_heads);
    if (text_state % text_heads != 0)
        return failf(r, "text state %d does not split into %d heads", (int)text_state,
                     (int)text_heads);
    if (text_state != audio_state)
        return failf(r, "text state %d differs from the audio state %d", (int)text_state,
                     (int)audio_state);
    /* The spectrogram has a row per mel filter and is copied into the
     * encoder's input of n_mels rows; each filter spans the bins of
     * whisper.cpp's fixed FFT. */
    int32_t n_mel = int_in(r, 1, 512, "mel filter count");
    int32_t n_fft = int_in(r, 1, 4096, "mel filter length");
    if (r.failed)
        return;
    if (n_mel != n_mels)
        return failf(r, "mel filter count %d differs from the mel band count %d", (int)n_mel,
                     (int)n_mels);
    if (n_fft != 1 + WHISPER_N_FFT / 2)
        return failf(r, "mel filter length %d is not %d", (int)n_fft, 1 + WHISPER_N_FFT / 2);
    skip(r, 4 * (int64_t)n_mel * n_fft);
    /* The decoder's logits have n_vocab entries, and whisper.cpp asserts
     * that the token table is no larger. It looks up the one-space token
     * without checking that it is there. */
    int32_t n_tokens = int_in(r, 0, 1000000, "token count");
    if (!r.failed && n_tokens > n_vocab)
        return failf(r, "token count %d exceeds the vocabulary size %d", (int)n_tokens,
                     (int)n_vocab);
    bool space = false;
    for (int32_t i = 0; i < n_tokens && !r.failed; i++) {
        int32_t len = int_in(r, 0, 4096, "token length");
        char c = 0;
        if (len == 1 && take(r, &c, 1))
            space = space || c == ' ';
        else
            skip(r, len);
    }
    if (!r.failed && !space)
        return failf(r, "the vocabulary has no space token");
    if (!r.failed)
        walk_tensors(r,
                     whisper_tensors(n_vocab, audio_ctx, audio_state, audio_layers, text_ctx,
                                     text_layers, n_mels, wtype),
                     1);
}

/* The length of a 1-d convolution's output as ggml computes it, or 0 when
 * the kernel is longer than the padded input (ggml then either asserts or
 * rounds a negative length up to 1 and reads outside the input). */
int64_t conv_length(int64_t in, int64_t kernel, int64_t stride, int64_t pad)
{
    int64_t span = in + 2 * pad - kernel;
    return span < 0 ? 0 : span / stride + 1;
}

/* whisper.cpp's Silero graph is that of the v5 and v6 models, with their
 * channel counts written into it: an STFT of 258 filters over the frame
 * (129 magnitudes), four convolutions of these channels and strides, each
 * padded by 1, an LSTM of 128 cells, a final convolution over its output. */
const int32_t SILERO_IN[4] = {129, 128, 64, 64};
const int32_t SILERO_OUT[4] = {128, 64, 64, 128};
const int32_t SILERO_STRIDE[4] = {1, 2, 2, 1};
enum { SILERO_LAYERS = 4, SILERO_CELLS = 128, STFT_TAPS = 256, STFT_PAD = 64, STFT_FRAMES = 4 };

void check_silero(reader &r)
{
    if (!magic_ok(r))
        return;
    int32_t type_len = int_in(r, 1, 64, "model type length");
    skip(r, type_len);
    for (int i = 0; i < 3; i++)
        int_in(r, 0, 1000, "version");
    int32_t window = int_in(r, 1, 1 << 20, "window size");
    int_in(r, 0, 1 << 20, "context size");
    int32_t layers = int_in(r, SILERO_LAYERS, SILERO_LAYERS, "encoder layer count");
    if (r.failed)
        return;
    int32_t kernel[SILERO_LAYERS];
    for (int i = 0; i < SILERO_LAYERS; i++) {
        int32_t in = int_in(r, 1, 4096, "encoder layer size");
        int32_t out = int_in(r, 1, 4096, "encoder layer size");
        kernel[i] = int_in(r, 1, 4096, "encoder kernel size");
        if (r.failed)
            return;
        if (in != SILERO_IN[i] || out != SILERO_OUT[i])
            return failf(r, "encoder layer %d maps %d to %d channels, not %d to %d", i, (int)in,
                         (int)out, (int)SILERO_IN[i], (int)SILERO_OUT[i]);
    }
    int32_t stride = int_in(r, 1, 4096, "LSTM input size");
    int32_t cells = int_in(r, 1, 4096, "LSTM hidden size");
    int32_t final_in = int_in(r, 1, 4096, "final layer input size");
    int_in(r, 1, 4096, "final layer output size");
    if (r.failed)
        return;
    if (cells != SILERO_CELLS)
        return failf(r, "LSTM hidden size %d is not %d", (int)cells, (int)SILERO_CELLS);
    /* The frame is padded by 64 on each side and cut into 256-sample
     * windows at the LSTM input size as stride; the graph takes four of
     * them (a window of 511 at stride 128 gives three). */
    if (window <= STFT_PAD || conv_length(window, STFT_TAPS, stride, STFT_PAD) < STFT_FRAMES)
        return failf(r, "window size %d gives fewer than %d frames at stride %d", (int)window,
                     (int)STFT_FRAMES, (int)stride);
    /* The LSTM reads one step: the convolutions must leave exactly one. */
    int64_t len = STFT_FRAMES;
    for (int i = 0; i < SILERO_LAYERS; i++) {
        len = conv_length(len, kernel[i], SILERO_STRIDE[i], 1);
        if (len < 1)
            return failf(r, "encoder kernel %d of size %d is longer than its input", i,
                         (int)kernel[i]);
    }
    if (len != 1)
        return failf(r, "encoder kernels %d, %d, %d, %d leave %lld steps, not 1", (int)kernel[0],
                     (int)kernel[1], (int)kernel[2], (int)kernel[3], (long long)len);
    if (final_in > SILERO_CELLS)
        return failf(r, "final layer input size %d is more than the %d LSTM cells", (int)final_in,
                     (int)SILERO_CELLS);
    const int32_t F32 = GGML_TYPE_F32, F16 = GGML_TYPE_F16;
    tensor_table t;
    for (int i = 0; i < layers; i++) {
        std::string p = "_model.encoder." + std::to_string(i) + ".reparam_conv.";
        expect(t, p + "weight", F16, kernel[i], SILERO_IN[i], SILERO_OUT[i]);
        expect(t, p + "bias", F32, SILERO_OUT[i]);
    }
    expect(t, "_model.decoder.rnn.weight_ih", F32, cells, 4 * cells);
    expect(t, "_model.decoder.rnn.weight_hh", F32, cells, 4 * cells);
    expect(t, "_model.decoder.rnn.bias_ih", F32, 4 * cells);
    expect(t, "_model.decoder.rnn.bias_hh", F32, 4 * cells);
    expect(t, "_model.decoder.decoder.2.weight", F16, final_in, 1);
    expect(t, "_model.decoder.decoder.2.bias", F32, 1);
    expect(t, "_model.stft.forward_basis_buffer", F16, STFT_TAPS, 1, 2 * SILERO_IN[0]);
    walk_tensors(r, t, 0);
}

int run_check(FILE *f, int64_t size, char *why, size_t cap, void (*check)(reader &))
{
    reader r = {f, size, 0, why, cap, false};
    why[0] = '\0';
    try {
        check(r);
    } catch (...) {  /* out of memory for a name set */
        failf(r, "out of memory checking the file");
    }
    rewind(f);
    return r.failed ? -1 : 0;
}

}  // namespace

int check_recognizer_file(FILE *f, int64_t size, char *why, size_t cap)
{
    return run_check(f, size, why, cap, check_whisper);
}

int check_vad_file(FILE *f, int64_t size, char *why, size_t cap)
{
    return run_check(f, size, why, cap, check_silero);
}
