/* Checks a model file before whisper.cpp reads it. whisper.cpp trusts its
 * input: a cut-short file throws from inside a later decode, a file of the
 * other kind aborts the process, and a failed load leaks what it had
 * allocated. Here the header, every tensor header and the extent of every
 * tensor's data are walked first, so that only a whole file of the right
 * kind reaches it. */
#include "model_file.h"

#include <ggml.h>

#include <set>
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

// Only the first reason is kept, since later failures mostly follow from it.
void fail(reader &r, const char *what)
{
    if (!r.failed)
        snprintf(r.why, r.cap, "%s", what);
    r.failed = true;
}

// fmt must hold exactly one %s. The finished text goes to fail as an argument, so a % in a tensor
// name read from the file is not taken for a format.
void failf(reader &r, const char *fmt, const char *arg)
{
    char text[512];
    snprintf(text, sizeof text, fmt, arg);
    fail(r, text);
}

bool take(reader &r, void *out, int64_t n)
{
    if (r.failed)
        return false;
    // Comparing n with what is left, instead of at + n with size, cannot overflow.
    if (n < 0 || n > r.size - r.at || fread(out, 1, (size_t)n, r.f) != (size_t)n) {
        fail(r, "cut short");
        return false;
    }
    r.at += n;
    return true;
}

bool skip(reader &r, int64_t n)
{
    if (r.failed)
        return false;
    // The size test is what finds a cut-short file here, because fseeko can move past the end
    // without an error.
    if (n < 0 || n > r.size - r.at || fseeko(r.f, (off_t)n, SEEK_CUR) != 0) {
        fail(r, "cut short");
        return false;
    }
    r.at += n;
    return true;
}

// A value out of range is still returned as read, and a short read gives 0, so a result must not
// size or index anything before r.failed is tested.
int32_t int_in(reader &r, int32_t lo, int32_t hi, const char *name)
{
    int32_t v = 0;
    if (!take(r, &v, 4))
        return 0;
    if (v < lo || v > hi)
        failf(r, "%s out of range", name);
    return v;
}

bool magic_ok(reader &r)
{
    uint32_t m = 0;
    if (!take(r, &m, 4))
        return false;
    if (m != GGML_MAGIC) {
        fail(r, "not a ggml model file");
        return false;
    }
    return true;
}

/* Skips a tensor's data, row bytes times ne[1..3], when it lies inside
 * the file; the products are checked one factor at a time so that none
 * can overflow. */
bool data_fits(reader &r, int64_t row, const int64_t ne[4])
{
    int64_t left = r.size - r.at, bytes = row;
    for (int i = 1; i < 4; i++) {
        // The division asks whether bytes * ne[i] would pass left without forming the product.
        // With 100 bytes left and a row of 16, ne[1] = 5 passes (100 / 16 = 6) and makes 80; ne[2]
        // = 2 is then refused (100 / 80 = 1).
        if (bytes > 0 && ne[i] > left / bytes)
            return false;
        bytes *= ne[i];
    }
    if (bytes > left)
        return false;
    return skip(r, bytes);
}

/* Tensor headers and data to the end of the file; every expected name
 * must be there, once. */
void walk_tensors(reader &r, const std::set<std::string> &expected, int min_dims)
{
    std::set<std::string> seen;
    // The walk must land exactly on the end of the file: stray bytes after the last tensor are
    // read as another header and fail.
    while (!r.failed && r.at < r.size) {
        int32_t n_dims = int_in(r, min_dims, 4, "tensor dimension count");
        int32_t name_len = int_in(r, 1, 255, "tensor name length");
        int32_t type = int_in(r, 0, GGML_TYPE_COUNT - 1, "tensor type");
        if (r.failed)
            return;
        enum ggml_type t = (enum ggml_type)type;
        int64_t block = ggml_blck_size(t);
        // A number inside the enum's range may still have no layout, and a block of 0 would be a
        // division by zero in the remainder below.
        if (ggml_type_size(t) == 0 || block <= 0) {
            fail(r, "unknown tensor type");
            return;
        }
        // Dimensions that the header leaves out count as 1, so the size product needs no special
        // case.
        int64_t ne[4] = {1, 1, 1, 1};
        for (int i = 0; i < n_dims; i++)
            ne[i] = int_in(r, 1, 1 << 30, "tensor dimension");
        // Room for the longest name accepted above, 255 bytes, and its terminator.
        char name[256];
        if (!take(r, name, name_len))
            return;
        name[name_len] = '\0';
        // ggml_row_size needs whole blocks: with blocks of 32 values a row of 64 passes and one of
        // 48 does not.
        if (ne[0] % block != 0) {
            failf(r, "tensor %s does not fill its blocks", name);
            return;
        }
        // Done before the insert, so seen stays a subset of expected and a file cannot grow it
        // with names of its own.
        if (!expected.count(name)) {
            failf(r, "unexpected tensor %s", name);
            return;
        }
        if (!seen.insert(name).second) {
            failf(r, "tensor %s twice", name);
            return;
        }
        if (!data_fits(r, (int64_t)ggml_row_size(t, ne[0]), ne)) {
            failf(r, "tensor %s runs past the end of the file", name);
            return;
        }
    }
    if (r.failed)
        return;
    // As seen holds nothing outside expected, finding each expected name proves the two sets
    // equal.
    for (const std::string &n : expected)
        if (!seen.count(n)) {
            failf(r, "tensor %s missing", n.c_str());
            return;
        }
}

// Gives 11 fixed names, 15 for each audio layer and 24 (15 + 9) for each text layer: 4 and 4
// layers make 11 + 60 + 96 = 167. The key tensors have a weight but no bias.
std::set<std::string> whisper_tensors(int audio_layers, int text_layers)
{
    static const char *const block[] = {
        "mlp_ln.weight", "mlp_ln.bias", "mlp.0.weight", "mlp.0.bias", "mlp.2.weight",
        "mlp.2.bias", "attn_ln.weight", "attn_ln.bias", "attn.query.weight",
        "attn.query.bias", "attn.key.weight", "attn.value.weight", "attn.value.bias",
        "attn.out.weight", "attn.out.bias"};
    static const char *const cross[] = {
        "cross_attn_ln.weight", "cross_attn_ln.bias", "cross_attn.query.weight",
        "cross_attn.query.bias", "cross_attn.key.weight", "cross_attn.value.weight",
        "cross_attn.value.bias", "cross_attn.out.weight", "cross_attn.out.bias"};
    std::set<std::string> s = {
        "encoder.positional_embedding", "encoder.conv1.weight", "encoder.conv1.bias",
        "encoder.conv2.weight", "encoder.conv2.bias", "encoder.ln_post.weight",
        "encoder.ln_post.bias", "decoder.positional_embedding",
        "decoder.token_embedding.weight", "decoder.ln.weight", "decoder.ln.bias"};
    for (int i = 0; i < audio_layers; i++)
        for (const char *b : block)
            s.insert("encoder.blocks." + std::to_string(i) + "." + b);
    for (int i = 0; i < text_layers; i++) {
        for (const char *b : block)
            s.insert("decoder.blocks." + std::to_string(i) + "." + b);
        for (const char *b : cross)
            s.insert("decoder.blocks." + std::to_string(i) + "." + b);
    }
    return s;
}

/* The whisper.cpp file types that name a tensor type it can load. */
bool known_ftype(int32_t ftype)
{
    // The quantisation version is carried above the base type: with a factor of 1000, 2007 gives
    // base 7.
    int32_t base = ftype % GGML_QNT_VERSION_FACTOR;
    return base >= 0 && base <= 28 && base != 5 && base != 6 &&
           ggml_ftype_to_ggml_type((enum ggml_ftype)base) != GGML_TYPE_COUNT;
}

// The order of the reads is the file's layout, so even values that are not kept must be read in
// their place. Those kept decide how much follows: layers, mel filter and tokens.
void check_whisper(reader &r)
{
    if (!magic_ok(r))
        return;
    int_in(r, 1, 1000000, "vocabulary size");
    int_in(r, 1, 1500, "audio context");
    int_in(r, 1, 16384, "audio state");
    int_in(r, 1, 256, "audio head count");
    int32_t audio_layers = int_in(r, 1, 256, "audio layer count");
    int_in(r, 1, 4096, "text context");
    int_in(r, 1, 16384, "text state");
    int_in(r, 1, 256, "text head count");
    int32_t text_layers = int_in(r, 1, 256, "text layer count");
    int_in(r, 1, 512, "mel band count");
    int32_t ftype = int_in(r, 0, 1 << 20, "file type");
    if (!r.failed && !known_ftype(ftype))
        fail(r, "unknown file type");
    int32_t n_mel = int_in(r, 1, 512, "mel filter count");
    int32_t n_fft = int_in(r, 1, 4096, "mel filter length");
    // The product is made in 64 bits because an n_fft out of range still arrives here as read;
    // skip then refuses it.
    skip(r, 4 * (int64_t)n_mel * n_fft);
    int32_t n_tokens = int_in(r, 0, 1000000, "token count");
    for (int32_t i = 0; i < n_tokens && !r.failed; i++) {
        int32_t len = int_in(r, 0, 4096, "token length");
        skip(r, len);
    }
    // The name set is built only from layer counts that passed their ranges; a wild count would
    // otherwise build a huge set.
    if (!r.failed)
        walk_tensors(r, whisper_tensors(audio_layers, text_layers), 1);
}

void check_silero(reader &r)
{
    if (!magic_ok(r))
        return;
    int32_t type_len = int_in(r, 1, 64, "model type length");
    skip(r, type_len);
    for (int i = 0; i < 3; i++)
        int_in(r, 0, 1000, "version");
    int_in(r, 1, 1 << 20, "window size");
    int_in(r, 0, 1 << 20, "context size");
    int32_t layers = int_in(r, 1, 16, "encoder layer count");
    for (int i = 0; i < 3 * layers; i++)
        int_in(r, 1, 4096, "encoder layer size");
    for (int i = 0; i < 4; i++)
        int_in(r, 1, 4096, "layer size");
    // Layer names must not be built from a count that failed its range.
    if (r.failed)
        return;
    std::set<std::string> s = {
        "_model.decoder.rnn.weight_ih", "_model.decoder.rnn.weight_hh",
        "_model.decoder.rnn.bias_ih", "_model.decoder.rnn.bias_hh",
        "_model.decoder.decoder.2.weight", "_model.decoder.decoder.2.bias",
        "_model.stft.forward_basis_buffer"};
    for (int i = 0; i < layers; i++) {
        s.insert("_model.encoder." + std::to_string(i) + ".reparam_conv.weight");
        s.insert("_model.encoder." + std::to_string(i) + ".reparam_conv.bias");
    }
    // A minimum of 0 dimensions lets a single value be stored without any; its ne stays 1, 1, 1,
    // 1.
    walk_tensors(r, s, 0);
}

int run_check(FILE *f, int64_t size, char *why, size_t cap, void (*check)(reader &))
{
    // The count starts at 0, so f must stand at its start when it is handed over.
    reader r = {f, size, 0, why, cap, false};
    why[0] = '\0';
    try {
        check(r);
    } catch (...) {  /* out of memory for a name set */
        fail(r, "out of memory checking the file");
    }
    // The loader reads from the magic again. rewind also clears the stream's end and error marks,
    // which the loader's eof callback looks at.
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
