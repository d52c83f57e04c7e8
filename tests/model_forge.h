/* Builds small recognition and Silero model files in memory, with every
 * tensor of the shape and type whisper.cpp's loader derives from the
 * header (zeros for data), so that tests and the fuzzer can hand it files
 * whose header fields each look sane but disagree. Written from the file
 * format and whisper.cpp's loader, apart from src/model_check.cpp, so that
 * the two cannot share a mistake. */
#ifndef TARNOVOX_TEST_MODEL_FORGE_H
#define TARNOVOX_TEST_MODEL_FORGE_H

#include <ggml.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace forge {

struct tensor {
    std::string name;
    int32_t type;        /* enum ggml_type */
    std::vector<int32_t> ne;  /* n_dims entries */
};

/* The recognition model's header, in file order, then the mel filter
 * table's dimensions and the number of vocabulary entries. */
struct whisper_header {
    int32_t n_vocab, audio_ctx, audio_state, audio_head, audio_layer;
    int32_t text_ctx, text_state, text_head, text_layer, n_mels, ftype;
    int32_t filter_mel, filter_fft;
    int32_t n_tokens;
};

enum { N_WHISPER_FIELDS = 14 };

inline int32_t &field(whisper_header &h, int i)
{
    int32_t *f[N_WHISPER_FIELDS] = {&h.n_vocab,    &h.audio_ctx,  &h.audio_state, &h.audio_head,
                                    &h.audio_layer, &h.text_ctx,  &h.text_state,  &h.text_head,
                                    &h.text_layer, &h.n_mels,     &h.ftype,       &h.filter_mel,
                                    &h.filter_fft, &h.n_tokens};
    return *f[i];
}

/* A small model of the real format: English-only vocabulary, F16
 * weights. */
inline whisper_header small_whisper()
{
    return {51864, 16, 8, 2, 1, 16, 8, 2, 1, 8, 1, 8, 201, 64};
}

/* The weight type whisper.cpp gives the file types of the real models;
 * F16 for any other (ggml asserts on some of them, and the check rejects
 * them before that). */
inline int32_t weight_type(int32_t ftype)
{
    switch (ftype % GGML_QNT_VERSION_FACTOR) {
    case 0: return GGML_TYPE_F32;
    case 2: return GGML_TYPE_Q4_0;
    case 3: return GGML_TYPE_Q4_1;
    case 7: return GGML_TYPE_Q8_0;
    case 8: return GGML_TYPE_Q5_0;
    case 9: return GGML_TYPE_Q5_1;
    case 10: return GGML_TYPE_Q2_K;
    case 11: return GGML_TYPE_Q3_K;
    case 12: return GGML_TYPE_Q4_K;
    case 13: return GGML_TYPE_Q5_K;
    case 14: return GGML_TYPE_Q6_K;
    case 24: return GGML_TYPE_BF16;
    default: return GGML_TYPE_F16;
    }
}

/* The tensors whisper.cpp's loader creates for h, as it names and shapes
 * them. */
/* 4 * s wrapped to 32 bits as the file would hold it, so that a huge
 * state gives a malformed file rather than an overflow here. */
inline int32_t times4(int32_t s)
{
    return (int32_t)((uint32_t)s * 4u);
}

inline std::vector<tensor> whisper_tensors(const whisper_header &h)
{
    int32_t w = weight_type(h.ftype);
    int32_t conv = w == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    const int32_t F = GGML_TYPE_F32;
    std::vector<tensor> t;
    int32_t a = h.audio_state, x = h.text_state;
    t.push_back({"encoder.positional_embedding", F, {a, h.audio_ctx}});
    t.push_back({"encoder.conv1.weight", conv, {3, h.n_mels, a}});
    t.push_back({"encoder.conv1.bias", F, {1, a}});
    t.push_back({"encoder.conv2.weight", conv, {3, a, a}});
    t.push_back({"encoder.conv2.bias", F, {1, a}});
    t.push_back({"encoder.ln_post.weight", F, {a}});
    t.push_back({"encoder.ln_post.bias", F, {a}});
    auto block = [&](const std::string &p, int32_t s, bool cross) {
        t.push_back({p + "mlp_ln.weight", F, {s}});
        t.push_back({p + "mlp_ln.bias", F, {s}});
        t.push_back({p + "mlp.0.weight", w, {s, times4(s)}});
        t.push_back({p + "mlp.0.bias", F, {times4(s)}});
        t.push_back({p + "mlp.2.weight", w, {times4(s), s}});
        t.push_back({p + "mlp.2.bias", F, {s}});
        const char *const kinds[] = {"attn", "cross_attn"};
        for (int k = 0; k < (cross ? 2 : 1); k++) {
            std::string q = p + kinds[k];
            t.push_back({q + "_ln.weight", F, {s}});
            t.push_back({q + "_ln.bias", F, {s}});
            t.push_back({q + ".query.weight", w, {s, s}});
            t.push_back({q + ".query.bias", F, {s}});
            t.push_back({q + ".key.weight", w, {s, s}});
            t.push_back({q + ".value.weight", w, {s, s}});
            t.push_back({q + ".value.bias", F, {s}});
            t.push_back({q + ".out.weight", w, {s, s}});
            t.push_back({q + ".out.bias", F, {s}});
        }
    };
    for (int i = 0; i < h.audio_layer; i++)
        block("encoder.blocks." + std::to_string(i) + ".", a, false);
    t.push_back({"decoder.positional_embedding", F, {x, h.text_ctx}});
    t.push_back({"decoder.token_embedding.weight", w, {x, h.n_vocab}});
    t.push_back({"decoder.ln.weight", F, {x}});
    t.push_back({"decoder.ln.bias", F, {x}});
    for (int i = 0; i < h.text_layer; i++)
        block("decoder.blocks." + std::to_string(i) + ".", x, true);
    return t;
}

inline void put32(std::string &out, int32_t v)
{
    char b[4];
    memcpy(b, &v, 4);
    out.append(b, 4);
}

/* Bytes of a tensor's data as the file holds them; -1 when a dimension is
 * not positive, the type is unknown or the data passes a terabyte. */
inline int64_t data_bytes(const tensor &t)
{
    if (t.type < 0 || t.type >= GGML_TYPE_COUNT || ggml_type_size((enum ggml_type)t.type) == 0)
        return -1;
    int64_t ne0 = t.ne.empty() ? 1 : t.ne[0];
    if (ne0 <= 0)
        return -1;
    int64_t bytes = (int64_t)ggml_row_size((enum ggml_type)t.type, ne0);
    for (size_t i = 1; i < t.ne.size(); i++) {
        if (t.ne[i] <= 0 || bytes > (INT64_C(1) << 40) / t.ne[i])
            return -1;
        bytes *= t.ne[i];
    }
    return bytes;
}

/* Appends the tensors, or returns false when their data would pass cap
 * bytes of file. */
inline bool put_tensors(std::string &out, const std::vector<tensor> &ts, int64_t cap)
{
    for (const tensor &t : ts) {
        /* a tensor of no valid size still gets its header */
        int64_t n = data_bytes(t);
        if (n < 0)
            n = 0;
        if ((int64_t)out.size() + n > cap)
            return false;
        put32(out, (int32_t)t.ne.size());
        put32(out, (int32_t)t.name.size());
        put32(out, t.type);
        for (int32_t d : t.ne)
            put32(out, d);
        out += t.name;
        out.append((size_t)n, '\0');
    }
    return true;
}

/* The whole file for h and its tensors; empty when it would pass cap
 * bytes. */
inline std::string whisper_file(const whisper_header &h, const std::vector<tensor> &ts,
                                int64_t cap = 64 << 20)
{
    std::string out;
    put32(out, 0x67676d6c);
    for (int i = 0; i < 11; i++)
        put32(out, field(const_cast<whisper_header &>(h), i));
    put32(out, h.filter_mel);
    put32(out, h.filter_fft);
    /* negative dimensions get no table: the file is then malformed, as
     * it should be */
    int64_t filters = h.filter_mel < 0 || h.filter_fft < 0 ? 0 : 4 * (int64_t)h.filter_mel * h.filter_fft;
    if (filters > cap)
        return std::string();
    out.append((size_t)filters, '\0');
    put32(out, h.n_tokens);
    /* whisper.cpp's decode looks the one-space token up unguarded */
    for (int32_t i = 0; i < h.n_tokens && (int64_t)out.size() < cap; i++) {
        char tok[16];
        int n = i == 0 ? snprintf(tok, sizeof tok, " ") : snprintf(tok, sizeof tok, "t%d", (int)i);
        put32(out, n);
        out.append(tok, (size_t)n);
    }
    if (!put_tensors(out, ts, cap))
        return std::string();
    return out;
}

/* The Silero model's header, in file order. */
struct silero_header {
    int32_t window, context, layers;
    int32_t in[8], out[8], kernel[8];
    int32_t lstm_input, lstm_hidden, final_in, final_out;
};

inline silero_header real_silero()
{
    return {512, 64, 4, {129, 128, 64, 64}, {128, 64, 64, 128}, {3, 3, 3, 3}, 128, 128, 128, 1};
}

/* The tensors whisper.cpp's VAD loader creates, shaped from h. */
inline std::vector<tensor> silero_tensors(const silero_header &h)
{
    const int32_t F = GGML_TYPE_F32, H = GGML_TYPE_F16;
    std::vector<tensor> t;
    for (int i = 0; i < h.layers && i < 8; i++) {
        std::string p = "_model.encoder." + std::to_string(i) + ".reparam_conv.";
        t.push_back({p + "weight", H, {h.kernel[i], h.in[i], h.out[i]}});
        t.push_back({p + "bias", F, {h.out[i]}});
    }
    t.push_back({"_model.decoder.rnn.weight_ih", F, {h.lstm_hidden, times4(h.lstm_hidden)}});
    t.push_back({"_model.decoder.rnn.weight_hh", F, {h.lstm_hidden, times4(h.lstm_hidden)}});
    t.push_back({"_model.decoder.rnn.bias_ih", F, {times4(h.lstm_hidden)}});
    t.push_back({"_model.decoder.rnn.bias_hh", F, {times4(h.lstm_hidden)}});
    t.push_back({"_model.decoder.decoder.2.weight", H, {h.final_in}});
    t.push_back({"_model.decoder.decoder.2.bias", F, {}});
    t.push_back({"_model.stft.forward_basis_buffer", H, {256, 1, 258}});
    return t;
}

inline std::string silero_file(const silero_header &h, const std::vector<tensor> &ts,
                               int64_t cap = 16 << 20)
{
    std::string out;
    put32(out, 0x67676d6c);
    static const char type[] = "silero-16k";
    put32(out, (int32_t)strlen(type));
    out += type;
    put32(out, 6);
    put32(out, 2);
    put32(out, 0);
    put32(out, h.window);
    put32(out, h.context);
    put32(out, h.layers);
    for (int i = 0; i < h.layers && i < 8; i++) {
        put32(out, h.in[i]);
        put32(out, h.out[i]);
        put32(out, h.kernel[i]);
    }
    put32(out, h.lstm_input);
    put32(out, h.lstm_hidden);
    put32(out, h.final_in);
    put32(out, h.final_out);
    if (!put_tensors(out, ts, cap))
        return std::string();
    return out;
}

}  // namespace forge

#endif
