/* Quantisation, laid out as whisper.cpp's model loader reads it: the
 * header's file type becomes GGML_QNT_VERSION * GGML_QNT_VERSION_FACTOR +
 * the ggml file type, the mel filters and the vocabulary are copied, and
 * every matrix is quantised row by row by ggml_quantize_chunk, except the
 * convolution biases and the positional embeddings, which stay as they
 * are; so do the tensors of other ranks. The same input gives the same
 * bytes as whisper.cpp's quantize example, run on the same libggml. */
#include "quantize.h"

#include "mapfile.h"
#include "out_file.h"

#include <ggml.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct qtype {
    const char *name;
    enum ggml_type type;
    enum ggml_ftype ftype;
};

static const struct qtype qtypes[] = {
    {"q8_0", GGML_TYPE_Q8_0, GGML_FTYPE_MOSTLY_Q8_0},
    {"q5_1", GGML_TYPE_Q5_1, GGML_FTYPE_MOSTLY_Q5_1},
};

static const char *const kept[] = {
    "encoder.conv1.bias",
    "encoder.conv2.bias",
    "encoder.positional_embedding",
    "decoder.positional_embedding",
};

static const struct qtype *find_type(const char *name)
{
    for (size_t i = 0; i < sizeof qtypes / sizeof qtypes[0]; i++)
        if (!strcmp(qtypes[i].name, name))
            return &qtypes[i];
    return NULL;
}

int quantize_known(const char *type)
{
    return find_type(type) != NULL;
}

/* A cursor over the input that fails, once, at its end. */
struct in {
    const unsigned char *p;
    size_t left;
    int short_read;
};

static const unsigned char *take(struct in *in, size_t n)
{
    if (in->short_read || n > in->left) {
        in->short_read = 1;
        return NULL;
    }
    const unsigned char *p = in->p;
    in->p += n;
    in->left -= n;
    return p;
}

static int32_t take_i32(struct in *in)
{
    const unsigned char *p = take(in, 4);
    if (!p)
        return 0;
    return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
                     (uint32_t)p[3] << 24);
}

/* the bytes up to the first tensor: header, mel filters, vocabulary */
static int copy_head(struct in *in, struct out_file *o, const struct qtype *q, char *err, size_t cap)
{
    const unsigned char *head = take(in, 4 * 10);
    if (!head || take_i32(in) != 1) {
        snprintf(err, cap, "not a 16-bit whisper model");
        return -1;
    }
    out_put(o, head, 4 * 10);
    out_put_i32(o, GGML_QNT_VERSION * GGML_QNT_VERSION_FACTOR + (int32_t)q->ftype);
    int32_t n_mel = take_i32(in), n_fft = take_i32(in);
    if (n_mel < 0 || n_fft < 0 || (int64_t)n_mel * n_fft > (1 << 24)) {
        snprintf(err, cap, "the mel filters' size is wrong");
        return -1;
    }
    out_put_i32(o, n_mel);
    out_put_i32(o, n_fft);
    out_put(o, take(in, (size_t)n_mel * (size_t)n_fft * 4), (size_t)n_mel * (size_t)n_fft * 4);
    int32_t n_vocab = take_i32(in);
    out_put_i32(o, n_vocab);
    for (int32_t i = 0; i < n_vocab && !in->short_read; i++) {
        int32_t len = take_i32(in);
        out_put_i32(o, len);
        out_put(o, take(in, len < 0 ? SIZE_MAX : (size_t)len), len < 0 ? 0 : (size_t)len);
    }
    if (in->short_read) {
        snprintf(err, cap, "the file ends inside its header");
        return -1;
    }
    return 0;
}

static int copy_tensors(struct in *in, struct out_file *o, const struct qtype *q, char *err,
                        size_t cap)
{
    float *f32 = NULL;
    void *work = NULL;
    size_t room = 0;
    int rc = 0;
    while (in->left > 0 && rc == 0) {
        int32_t n_dims = take_i32(in), length = take_i32(in), ttype = take_i32(in);
        int32_t ne[4] = {1, 1, 1, 1};
        int64_t count = 1;
        for (int i = 0; i < n_dims && i < 4; i++) {
            ne[i] = take_i32(in);
            count *= ne[i] > 0 ? ne[i] : 0;
        }
        const char *name = (const char *)take(in, length > 0 && length < 256 ? (size_t)length
                                                                              : SIZE_MAX);
        if (in->short_read || n_dims < 1 || n_dims > 4 || count <= 0 || count >= (1ll << 31) ||
            (ttype != GGML_TYPE_F32 && ttype != GGML_TYPE_F16)) {
            snprintf(err, cap, "a tensor's header is broken");
            rc = -1;
            break;
        }
        int quantise = n_dims == 2;
        for (size_t i = 0; i < sizeof kept / sizeof kept[0]; i++)
            quantise &= !((size_t)length == strlen(kept[i]) && !memcmp(name, kept[i], length));
        size_t esize = ttype == GGML_TYPE_F32 ? 4 : 2;
        const unsigned char *data = take(in, (size_t)count * esize);
        if (!data) {
            snprintf(err, cap, "the file ends inside tensor %.*s", (int)length, name);
            rc = -1;
            break;
        }
        if (quantise && ne[0] % ggml_blck_size(q->type) != 0) {
            snprintf(err, cap, "tensor %.*s's rows of %d do not divide into %s blocks",
                     (int)length, name, ne[0], q->name);
            rc = -1;
            break;
        }
        out_put_i32(o, n_dims);
        out_put_i32(o, length);
        out_put_i32(o, quantise ? (int32_t)q->type : ttype);
        for (int i = 0; i < n_dims; i++)
            out_put_i32(o, ne[i]);
        out_put(o, name, (size_t)length);
        if (!quantise) {
            out_put(o, data, (size_t)count * esize);
            continue;
        }
        if ((size_t)count > room) {
            free(f32);
            free(work);
            f32 = malloc((size_t)count * sizeof *f32);
            work = malloc((size_t)count * sizeof(float));
            room = (size_t)count;
            if (!f32 || !work) {
                snprintf(err, cap, "out of memory");
                rc = -1;
                break;
            }
        }
        if (ttype == GGML_TYPE_F16)
            ggml_fp16_to_fp32_row((const ggml_fp16_t *)(const void *)data, f32, count);
        else
            memcpy(f32, data, (size_t)count * 4);
        size_t size = ggml_quantize_chunk(q->type, f32, work, 0, count / ne[0], ne[0], NULL);
        out_put(o, work, size);
    }
    free(f32);
    free(work);
    return rc;
}

int quantize_model(const char *in_path, const char *out, const char *type, char *err,
                   size_t cap)
{
    const struct qtype *q = find_type(type);
    if (!q) {
        snprintf(err, cap, "unknown quantisation %s", type);
        return -1;
    }
    struct mapped_file map;
    char why[1024];
    if (mapfile_open(in_path, &map, why, sizeof why) != 0) {
        snprintf(err, cap, "%s", why);
        return -1;
    }
    struct in in = {map.data, map.size, 0};
    if (take_i32(&in) != (int32_t)GGML_FILE_MAGIC) {
        snprintf(err, cap, "%s is not a ggml model file", in_path);
        mapfile_close(&map);
        return -1;
    }
    struct out_file o;
    if (out_open(&o, out, err, cap) != 0) {
        mapfile_close(&map);
        return -1;
    }
    out_put_i32(&o, (int32_t)GGML_FILE_MAGIC);
    int rc = copy_head(&in, &o, q, why, sizeof why);
    if (rc == 0)
        rc = copy_tensors(&in, &o, q, why, sizeof why);
    if (rc != 0)
        snprintf(err, cap, "%s: %s", in_path, why);
    mapfile_close(&map);
    return out_close(&o, out, rc, err, cap);
}
