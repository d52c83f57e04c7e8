/* Reading a safetensors header. The file comes from the network: nothing
 * in it is trusted until it is checked against the file's own size. */
#include "safetensors.h"

#include <yyjson.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Far above any real checkpoint's header (whisper-small's is 40 kB). */
#define MAX_HEADER (64u << 20)
#define MAX_TENSORS 100000

static uint64_t le64(const unsigned char *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

static int by_name(const void *a, const void *b)
{
    return strcmp(((const struct safetensors_tensor *)a)->name,
                  ((const struct safetensors_tensor *)b)->name);
}

struct range {
    uint64_t begin, end;
    const char *name;
};

static int by_begin(const void *a, const void *b)
{
    const struct range *x = a, *y = b;
    return x->begin < y->begin ? -1 : x->begin > y->begin;
}

/* One header entry into t, checked against the data's length. */
static int read_entry(yyjson_val *key, yyjson_val *val, uint64_t data_len,
                      struct safetensors_tensor *t, struct range *r, char *err, size_t cap)
{
    const char *name = yyjson_get_str(key);
    if (!name[0] || strlen(name) != yyjson_get_len(key)) {
        snprintf(err, cap, "a tensor has an empty name or one with a NUL in it");
        return -1;
    }
    t->name = name;
    if (!yyjson_is_obj(val)) {
        snprintf(err, cap, "tensor %s: its entry is not an object", name);
        return -1;
    }
    const char *dtype = yyjson_get_str(yyjson_obj_get(val, "dtype"));
    yyjson_val *shape = yyjson_obj_get(val, "shape");
    yyjson_val *offsets = yyjson_obj_get(val, "data_offsets");
    if (!dtype || !yyjson_is_arr(shape) || !yyjson_is_arr(offsets)) {
        snprintf(err, cap, "tensor %s: no dtype, shape or data_offsets", name);
        return -1;
    }
    size_t esize;
    if (!strcmp(dtype, "F32")) {
        t->dtype = SAFETENSORS_F32;
        esize = 4;
    } else if (!strcmp(dtype, "F16")) {
        t->dtype = SAFETENSORS_F16;
        esize = 2;
    } else {
        snprintf(err, cap, "tensor %s has dtype %.16s; only F32 and F16 are read", name, dtype);
        return -1;
    }
    size_t ndim = yyjson_arr_size(shape);
    if (ndim > SAFETENSORS_MAX_DIMS) {
        snprintf(err, cap, "tensor %s has %zu dimensions; at most %d are read", name, ndim,
                 SAFETENSORS_MAX_DIMS);
        return -1;
    }
    t->ndim = (int)ndim;
    t->count = 1;
    for (size_t i = 0; i < ndim; i++) {
        yyjson_val *d = yyjson_arr_get(shape, i);
        /* below 2^31 elements in all, as the model file counts them */
        if (!yyjson_is_uint(d) || yyjson_get_uint(d) >= (1u << 31) ||
            (yyjson_get_uint(d) > 0 &&
             (uint64_t)t->count > ((1ull << 31) - 1) / yyjson_get_uint(d))) {
            snprintf(err, cap, "tensor %s has an impossible shape", name);
            return -1;
        }
        t->shape[i] = (int64_t)yyjson_get_uint(d);
        t->count *= t->shape[i];
    }
    yyjson_val *b = yyjson_arr_get(offsets, 0), *e = yyjson_arr_get(offsets, 1);
    if (yyjson_arr_size(offsets) != 2 || !yyjson_is_uint(b) || !yyjson_is_uint(e)) {
        snprintf(err, cap, "tensor %s: data_offsets is not two byte offsets", name);
        return -1;
    }
    r->begin = yyjson_get_uint(b);
    r->end = yyjson_get_uint(e);
    r->name = name;
    if (r->begin > r->end || r->end > data_len) {
        snprintf(err, cap, "tensor %s: bytes %llu to %llu lie outside the file's %llu bytes of "
                 "data", name, (unsigned long long)r->begin, (unsigned long long)r->end,
                 (unsigned long long)data_len);
        return -1;
    }
    if (r->end - r->begin != (uint64_t)t->count * esize) {
        snprintf(err, cap, "tensor %s: %llu bytes for %lld elements of %s", name,
                 (unsigned long long)(r->end - r->begin), (long long)t->count, dtype);
        return -1;
    }
    return 0;
}

int safetensors_open(const char *path, struct safetensors *st, char *err, size_t cap)
{
    memset(st, 0, sizeof *st);
    char why[1024];
    if (mapfile_open(path, &st->file, why, sizeof why) != 0) {
        snprintf(err, cap, "%s", why);
        return -1;
    }
    const unsigned char *p = st->file.data;
    size_t size = st->file.size;
    uint64_t header = size >= 8 ? le64(p) : 0;
    if (size < 8 || header == 0 || header > MAX_HEADER || header > size - 8) {
        snprintf(err, cap, "%s: the header length %llu does not fit the file's %zu bytes", path,
                 (unsigned long long)header, size);
        safetensors_close(st);
        return -1;
    }
    yyjson_read_err jerr;
    yyjson_doc *doc = yyjson_read_opts((char *)(p + 8), (size_t)header, 0, NULL, &jerr);
    st->doc = doc;
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (!doc || !yyjson_is_obj(root)) {
        snprintf(err, cap, "%s: the header is not a JSON object%s%s", path, doc ? "" : ": ",
                 doc ? "" : jerr.msg);
        safetensors_close(st);
        return -1;
    }
    size_t n = yyjson_obj_size(root);
    if (n > MAX_TENSORS) {
        snprintf(err, cap, "%s: %zu tensors in the header", path, n);
        safetensors_close(st);
        return -1;
    }
    st->tensors = calloc(n ? n : 1, sizeof *st->tensors);
    struct range *ranges = calloc(n ? n : 1, sizeof *ranges);
    if (!st->tensors || !ranges) {
        snprintf(err, cap, "out of memory");
        free(ranges);
        safetensors_close(st);
        return -1;
    }
    uint64_t data_len = size - 8 - header;
    const unsigned char *data = p + 8 + header;
    size_t idx, max;
    yyjson_val *key, *val;
    yyjson_obj_foreach(root, idx, max, key, val)
    {
        if (!strcmp(yyjson_get_str(key), "__metadata__"))
            continue;
        char what[900];
        struct safetensors_tensor *t = &st->tensors[st->count];
        if (read_entry(key, val, data_len, t, &ranges[st->count], what, sizeof what) != 0) {
            snprintf(err, cap, "%s: %s", path, what);
            free(ranges);
            safetensors_close(st);
            return -1;
        }
        t->data = data + ranges[st->count].begin;
        st->count++;
    }
    /* the ranges may lie in any order, but no two may share a byte */
    qsort(ranges, st->count, sizeof *ranges, by_begin);
    for (size_t i = 1; i < st->count; i++) {
        if (ranges[i].begin < ranges[i - 1].end) {
            snprintf(err, cap, "%s: tensors %s and %s overlap", path, ranges[i - 1].name,
                     ranges[i].name);
            free(ranges);
            safetensors_close(st);
            return -1;
        }
    }
    free(ranges);
    qsort(st->tensors, st->count, sizeof *st->tensors, by_name);
    for (size_t i = 1; i < st->count; i++) {
        if (!strcmp(st->tensors[i].name, st->tensors[i - 1].name)) {
            snprintf(err, cap, "%s: tensor %s is named twice", path, st->tensors[i].name);
            safetensors_close(st);
            return -1;
        }
    }
    return 0;
}

void safetensors_close(struct safetensors *st)
{
    free(st->tensors);
    yyjson_doc_free(st->doc);
    mapfile_close(&st->file);
    st->tensors = NULL;
    st->doc = NULL;
    st->count = 0;
}
