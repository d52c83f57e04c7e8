/* The conversion. The file holds, in this order: the hyperparameters, the
 * mel filter bank, the byte-level BPE vocabulary without the special
 * tokens (whisper.cpp names those itself from their ids) and every tensor
 * under whisper.cpp's names, sorted by the checkpoint's names. Matrices are
 * stored as float16; vectors, the convolution biases and the positional
 * embeddings as float32 holding float16 values, as the model was published
 * in 16 bits. The bytes are the ones the catalogue's checksums were
 * taken from, which the project's earlier numpy converter wrote: the mel
 * filters are computed as numpy did, to the bit. */
#include "convert.h"

#include "out_file.h"
#include "safetensors.h"

#include <yyjson.h>

#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define GGML_MAGIC 0x67676D6Cu
#define SAMPLE_RATE 16000
#define N_FFT 400
#define N_BINS (N_FFT / 2 + 1)
/* whisper uses 80 or 128; a count far above that is a broken config */
#define MAX_MELS 512
#define MAX_NAME 256

static void put_f32(struct out_file *o, float v)
{
    uint32_t u;
    memcpy(&u, &v, 4);
    out_put_i32(o, (int32_t)u);
}

/* ---- numbers ---- */

/* float32 to float16, rounded to nearest, ties to even (as numpy does;
 * NaN stays NaN with its sign and top mantissa bits). */
static uint16_t half_from_bits(uint32_t f)
{
    uint32_t sign = (f >> 16) & 0x8000u, exp = f & 0x7f800000u, sig = f & 0x007fffffu;
    if (exp >= 0x47800000u) {
        if (exp == 0x7f800000u && sig) {
            uint16_t h = (uint16_t)(0x7c00u + (sig >> 13));
            return (uint16_t)(sign + (h == 0x7c00u ? h + 1 : h));
        }
        return (uint16_t)(sign + 0x7c00u);
    }
    if (exp <= 0x38000000u) {
        if (exp < 0x33000000u)
            return (uint16_t)sign;
        exp >>= 23;
        sig += 0x00800000u;
        uint32_t lost = f & 0x7ffu;
        sig >>= 113 - exp;
        if ((sig & 0x3fffu) != 0x1000u || lost)
            sig += 0x1000u;
        return (uint16_t)(sign + (sig >> 13));
    }
    uint32_t h = (exp - 0x38000000u) >> 13;
    if ((sig & 0x3fffu) != 0x1000u)
        sig += 0x1000u;
    return (uint16_t)(sign + h + (sig >> 13));
}

static uint32_t bits_from_half(uint16_t h)
{
    uint32_t sign = (uint32_t)(h & 0x8000u) << 16, exp = (h >> 10) & 0x1fu, sig = h & 0x3ffu;
    if (exp == 0x1f)
        return sign | 0x7f800000u | sig << 13;
    if (exp)
        return sign | (exp + 112) << 23 | sig << 13;
    if (!sig)
        return sign;
    /* a subnormal half is a normal float */
    exp = 113;
    while (!(sig & 0x400u)) {
        sig <<= 1;
        exp--;
    }
    return sign | exp << 23 | (sig & 0x3ffu) << 13;
}

static uint32_t le32(const unsigned char *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* ---- the mel filter bank ---- */

/* The Slaney mel scale: linear below 1 kHz, logarithmic above; computed
 * in double precision step for step as the reference converter does, so
 * that the float32 weights come out the same. */
static double hz_to_mel(double f)
{
    if (f >= 1000.0)
        return 15.0 + log(fmax(f, 1e-10) / 1000.0) / (log(6.4) / 27.0);
    return f / (200.0 / 3);
}

static double mel_to_hz(double m)
{
    if (m >= 15.0)
        return 1000.0 * exp((log(6.4) / 27.0) * (m - 15.0));
    return m * (200.0 / 3);
}

/* numpy.linspace's points: start + i * step, the last one stop itself */
static double linspace_at(double start, double stop, int num, int i)
{
    if (i == num - 1)
        return stop;
    return (double)i * ((stop - start) / (double)(num - 1)) + start;
}

/* Triangular filters over the FFT bins, area-normalised: n_mels rows of
 * N_BINS weights. */
static void write_mel_filters(struct out_file *o, int n_mels)
{
    double *mel_f = malloc(sizeof(double) * (size_t)(n_mels + 2));
    if (!mel_f) {
        out_fail(o, ENOMEM);
        return;
    }
    double lo = hz_to_mel(0.0), hi = hz_to_mel(SAMPLE_RATE / 2.0);
    for (int i = 0; i < n_mels + 2; i++)
        mel_f[i] = mel_to_hz(linspace_at(lo, hi, n_mels + 2, i));
    out_put_i32(o, n_mels);
    out_put_i32(o, N_BINS);
    for (int i = 0; i < n_mels; i++) {
        double fdiff_lo = mel_f[i + 1] - mel_f[i], fdiff_hi = mel_f[i + 2] - mel_f[i + 1];
        double enorm = 2.0 / (mel_f[i + 2] - mel_f[i]);
        for (int j = 0; j < N_BINS; j++) {
            double freq = linspace_at(0.0, SAMPLE_RATE / 2.0, N_BINS, j);
            double lower = -(mel_f[i] - freq) / fdiff_lo;
            double upper = (mel_f[i + 2] - freq) / fdiff_hi;
            /* numpy's minimum and maximum give the second operand on a
             * tie, which keeps the sign of a zero weight */
            double w = lower < upper ? lower : upper;
            w = 0.0 > w ? 0.0 : w;
            put_f32(o, (float)(w * enorm));
        }
    }
    free(mel_f);
}

/* ---- the vocabulary ---- */

/* GPT-2's byte-level BPE spells each byte as one printable character:
 * the printable Latin-1 bytes as themselves, the others as 256 + their
 * rank among them. code_byte[c] is the byte for code point c. */
static void byte_decoder(int code_byte[324])
{
    int printable[256] = {0};
    for (int b = '!'; b <= '~'; b++)
        printable[b] = 1;
    for (int b = 0xa1; b <= 0xac; b++)
        printable[b] = 1;
    for (int b = 0xae; b <= 0xff; b++)
        printable[b] = 1;
    for (int c = 0; c < 324; c++)
        code_byte[c] = -1;
    int n = 0;
    for (int b = 0; b < 256; b++) {
        if (printable[b])
            code_byte[b] = b;
        else
            code_byte[256 + n++] = b;
    }
}

/* A token's UTF-8 spelling into its bytes; -1 for a character outside the
 * table or broken UTF-8. */
static long decode_token(const unsigned char *s, size_t len, const int code_byte[324],
                         unsigned char *out)
{
    size_t n = 0;
    for (size_t i = 0; i < len;) {
        uint32_t c = s[i];
        int more = c < 0x80 ? 0 : (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : -1;
        if (more < 0 || i + (size_t)more >= len)
            return -1;
        if (more)
            c &= more == 1 ? 0x1f : 0x0f;
        for (int k = 1; k <= more; k++) {
            if ((s[i + (size_t)k] & 0xc0) != 0x80)
                return -1;
            c = c << 6 | (s[i + (size_t)k] & 0x3f);
        }
        i += 1 + (size_t)more;
        if (c >= 324 || code_byte[c] < 0)
            return -1;
        out[n++] = (unsigned char)code_byte[c];
    }
    return (long)n;
}

static int write_vocab(struct out_file *o, yyjson_val *vocab, const char *path, char *err, size_t cap)
{
    yyjson_val *eot_val = yyjson_obj_get(vocab, "<|endoftext|>");
    if (!yyjson_is_uint(eot_val) || yyjson_get_uint(eot_val) > 1000000) {
        snprintf(err, cap, "%s has no <|endoftext|> id", path);
        return -1;
    }
    size_t eot = (size_t)yyjson_get_uint(eot_val);
    yyjson_val **by_id = calloc(eot ? eot : 1, sizeof *by_id);
    if (!by_id) {
        snprintf(err, cap, "out of memory");
        return -1;
    }
    size_t idx, max, seen = 0;
    yyjson_val *key, *val;
    yyjson_obj_foreach(vocab, idx, max, key, val)
    {
        if (!yyjson_is_int(val)) {
            snprintf(err, cap, "%s: the id of %.64s is not a whole number", path,
                     yyjson_get_str(key));
            free(by_id);
            return -1;
        }
        int64_t id = yyjson_get_sint(val);
        if (id >= (int64_t)eot)
            continue;
        if (id < 0 || by_id[id]) {
            snprintf(err, cap, "%s's ids below <|endoftext|> are not 0..%zu", path, eot - 1);
            free(by_id);
            return -1;
        }
        by_id[id] = key;
        seen++;
    }
    if (seen != eot) {
        snprintf(err, cap, "%s's ids below <|endoftext|> are not 0..%zu", path, eot - 1);
        free(by_id);
        return -1;
    }
    int code_byte[324];
    byte_decoder(code_byte);
    out_put_i32(o, (int32_t)eot);
    for (size_t i = 0; i < eot; i++) {
        const unsigned char *s = (const unsigned char *)yyjson_get_str(by_id[i]);
        size_t len = yyjson_get_len(by_id[i]);
        unsigned char bytes[1024];
        long n = len < sizeof bytes ? decode_token(s, len, code_byte, bytes) : -1;
        if (n < 0) {
            snprintf(err, cap, "%s: token %zu is not byte-level BPE", path, i);
            free(by_id);
            return -1;
        }
        out_put_i32(o, (int32_t)n);
        out_put(o, bytes, (size_t)n);
    }
    free(by_id);
    return 0;
}

/* ---- the hyperparameters ---- */

struct hparams {
    int32_t n_vocab, n_audio_ctx, d_model, n_audio_head, n_audio_layer, n_text_ctx,
        n_text_head, n_text_layer, n_mels;
};

static int config_int(yyjson_val *config, const char *key, int32_t lo, int32_t hi,
                      int32_t *out, const char *path, char *err, size_t cap)
{
    yyjson_val *v = yyjson_obj_get(config, key);
    if (!yyjson_is_int(v) || yyjson_get_sint(v) < lo || yyjson_get_sint(v) > hi) {
        snprintf(err, cap, "%s: %s is %s; it must be a whole number from %d to %d", path, key,
                 v ? "out of range" : "missing", lo, hi);
        return -1;
    }
    *out = (int32_t)yyjson_get_sint(v);
    return 0;
}

static int read_hparams(yyjson_val *c, struct hparams *h, const char *path, char *err,
                        size_t cap)
{
    const int32_t big = 1 << 20;
    if (config_int(c, "num_mel_bins", 1, MAX_MELS, &h->n_mels, path, err, cap) ||
        config_int(c, "vocab_size", 1, big, &h->n_vocab, path, err, cap) ||
        config_int(c, "max_source_positions", 1, big, &h->n_audio_ctx, path, err, cap) ||
        config_int(c, "d_model", 1, big, &h->d_model, path, err, cap) ||
        config_int(c, "encoder_attention_heads", 1, big, &h->n_audio_head, path, err, cap) ||
        config_int(c, "encoder_layers", 1, big, &h->n_audio_layer, path, err, cap) ||
        config_int(c, "decoder_attention_heads", 1, big, &h->n_text_head, path, err, cap) ||
        config_int(c, "decoder_layers", 1, big, &h->n_text_layer, path, err, cap))
        return -1;
    /* an absent or empty max_target_positions is whisper's 448 */
    yyjson_val *t = yyjson_obj_get(c, "max_target_positions");
    if (!t || yyjson_is_null(t) || (yyjson_is_int(t) && yyjson_get_sint(t) == 0))
        h->n_text_ctx = 448;
    else if (config_int(c, "max_target_positions", 1, big, &h->n_text_ctx, path, err, cap))
        return -1;
    return 0;
}

/* ---- the tensors ---- */

static const char *const layer_parts[][2] = {
    {"self_attn.k_proj", "attn.key"},
    {"self_attn.q_proj", "attn.query"},
    {"self_attn.v_proj", "attn.value"},
    {"self_attn.out_proj", "attn.out"},
    {"self_attn_layer_norm", "attn_ln"},
    {"encoder_attn.k_proj", "cross_attn.key"},
    {"encoder_attn.q_proj", "cross_attn.query"},
    {"encoder_attn.v_proj", "cross_attn.value"},
    {"encoder_attn.out_proj", "cross_attn.out"},
    {"encoder_attn_layer_norm", "cross_attn_ln"},
    {"fc1", "mlp.0"},
    {"fc2", "mlp.2"},
    {"final_layer_norm", "mlp_ln"},
};

static const char *const top_names[][2] = {
    {"encoder.layer_norm.bias", "encoder.ln_post.bias"},
    {"encoder.layer_norm.weight", "encoder.ln_post.weight"},
    {"encoder.embed_positions.weight", "encoder.positional_embedding"},
    {"decoder.layer_norm.bias", "decoder.ln.bias"},
    {"decoder.layer_norm.weight", "decoder.ln.weight"},
    {"decoder.embed_positions.weight", "decoder.positional_embedding"},
    {"decoder.embed_tokens.weight", "decoder.token_embedding.weight"},
};

static const char *const keep_f32[] = {
    "encoder.conv1.bias",
    "encoder.conv2.bias",
    "encoder.positional_embedding",
    "decoder.positional_embedding",
};

#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

/* whisper.cpp's name for a checkpoint tensor into out: 1 named, 0 left
 * out (what lies outside "model.": proj_out is the token embedding again),
 * -1 unknown. */
static int ggml_name(const char *name, char *out, size_t cap)
{
    if (strncmp(name, "model.", 6) != 0)
        return 0;
    const char *rest = name + 6;
    /* "encoder.layers.N.PART.LEAF" */
    const char *d1 = strchr(rest, '.');
    const char *d2 = d1 ? strchr(d1 + 1, '.') : NULL;
    const char *d3 = d2 ? strchr(d2 + 1, '.') : NULL;
    const char *leaf = strrchr(rest, '.');
    if (d3 && leaf > d3 && (size_t)(d2 - d1 - 1) == 6 && !strncmp(d1 + 1, "layers", 6)) {
        size_t part_len = (size_t)(leaf - d3 - 1);
        for (size_t i = 0; i < COUNT(layer_parts); i++) {
            if (strlen(layer_parts[i][0]) == part_len &&
                !strncmp(d3 + 1, layer_parts[i][0], part_len))
                return (size_t)snprintf(out, cap, "%.*s.blocks.%.*s.%s%s", (int)(d1 - rest), rest,
                                        (int)(d3 - d2 - 1), d2 + 1, layer_parts[i][1],
                                        leaf) < cap
                           ? 1
                           : -1;
        }
        return -1;
    }
    for (size_t i = 0; i < COUNT(top_names); i++)
        if (!strcmp(rest, top_names[i][0]))
            return (size_t)snprintf(out, cap, "%s", top_names[i][1]) < cap ? 1 : -1;
    return (size_t)snprintf(out, cap, "%s", rest) < cap ? 1 : -1;
}

static int write_tensor(struct out_file *o, const struct safetensors_tensor *t, const char *name)
{
    /* dimensions of 1 are dropped; the convolution biases are columns */
    int64_t dims[SAFETENSORS_MAX_DIMS + 1];
    int ndim = 0;
    for (int i = 0; i < t->ndim; i++)
        if (t->shape[i] != 1)
            dims[ndim++] = t->shape[i];
    if (!strcmp(name, "encoder.conv1.bias") || !strcmp(name, "encoder.conv2.bias")) {
        if (ndim != 1)
            return -1;
        dims[ndim++] = 1;
    }
    int f32 = ndim < 2;
    for (size_t i = 0; i < COUNT(keep_f32); i++)
        f32 |= !strcmp(name, keep_f32[i]);
    size_t len = strlen(name);
    out_put_i32(o, ndim);
    out_put_i32(o, (int32_t)len);
    out_put_i32(o, f32 ? 0 : 1);
    for (int i = ndim - 1; i >= 0; i--)
        out_put_i32(o, (int32_t)dims[i]);
    out_put(o, name, len);
    /* through float16 first, so that the float32 tensors hold the values
     * the model was published in */
    unsigned char buf[1 << 16];
    size_t used = 0;
    for (int64_t i = 0; i < t->count; i++) {
        uint16_t h = t->dtype == SAFETENSORS_F32 ? half_from_bits(le32(t->data + 4 * i))
                                                 : (uint16_t)(t->data[2 * i] |
                                                              t->data[2 * i + 1] << 8);
        if (f32) {
            uint32_t u = bits_from_half(h);
            buf[used++] = (unsigned char)u;
            buf[used++] = (unsigned char)(u >> 8);
            buf[used++] = (unsigned char)(u >> 16);
            buf[used++] = (unsigned char)(u >> 24);
        } else {
            buf[used++] = (unsigned char)h;
            buf[used++] = (unsigned char)(h >> 8);
        }
        if (used + 4 > sizeof buf) {
            out_put(o, buf, used);
            used = 0;
        }
    }
    out_put(o, buf, used);
    return 0;
}

/* ---- the whole file ---- */

static yyjson_doc *read_json(const char *dir, const char *file, char *path, size_t path_cap,
                             char *err, size_t cap)
{
    snprintf(path, path_cap, "%s/%s", dir, file);
    yyjson_read_err jerr;
    yyjson_doc *doc = yyjson_read_file(path, 0, NULL, &jerr);
    if (!doc || !yyjson_is_obj(yyjson_doc_get_root(doc))) {
        snprintf(err, cap, "%s is not a JSON object%s%s", path, doc ? "" : ": ",
                 doc ? "" : jerr.msg);
        yyjson_doc_free(doc);
        return NULL;
    }
    return doc;
}

static int write_model(struct out_file *o, const char *dir, char *err, size_t cap)
{
    char path[PATH_MAX + 32];
    yyjson_doc *config = read_json(dir, "config.json", path, sizeof path, err, cap);
    if (!config)
        return -1;
    struct hparams h;
    int rc = read_hparams(yyjson_doc_get_root(config), &h, path, err, cap);
    yyjson_doc_free(config);
    if (rc != 0)
        return -1;

    struct safetensors st;
    snprintf(path, sizeof path, "%s/model.safetensors", dir);
    if (safetensors_open(path, &st, err, cap) != 0)
        return -1;

    const int32_t head[12] = {(int32_t)GGML_MAGIC, h.n_vocab,      h.n_audio_ctx,
                              h.d_model,           h.n_audio_head, h.n_audio_layer,
                              h.n_text_ctx,        h.d_model,      h.n_text_head,
                              h.n_text_layer,      h.n_mels,       1};
    for (int i = 0; i < 12; i++)
        out_put_i32(o, head[i]);
    write_mel_filters(o, h.n_mels);

    yyjson_doc *vocab = read_json(dir, "vocab.json", path, sizeof path, err, cap);
    rc = vocab ? write_vocab(o, yyjson_doc_get_root(vocab), path, err, cap) : -1;
    yyjson_doc_free(vocab);

    for (size_t i = 0; rc == 0 && i < st.count && !o->failed; i++) {
        char name[MAX_NAME];
        int named = ggml_name(st.tensors[i].name, name, sizeof name);
        if (named < 0) {
            snprintf(err, cap, "%s/model.safetensors: unknown tensor %.200s", dir,
                     st.tensors[i].name);
            rc = -1;
        } else if (named > 0 && write_tensor(o, &st.tensors[i], name) != 0) {
            snprintf(err, cap, "%s/model.safetensors: tensor %.200s is not a vector", dir,
                     st.tensors[i].name);
            rc = -1;
        }
    }
    safetensors_close(&st);
    return rc;
}

int convert_checkpoint(const char *dir, const char *out, char *err, size_t cap)
{
    struct out_file o;
    if (out_open(&o, out, err, cap) != 0)
        return -1;
    int rc = write_model(&o, dir, err, cap);
    return out_close(&o, out, rc, err, cap);
}
