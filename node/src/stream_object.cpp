/* Stream handle objects. The JS object holds one reference to its handle
 * until close() or its finalizer; a finalizer only lets go of it, so the
 * destroy (and the stop within it) runs on the environment's destroyer
 * thread and garbage collection never waits for a decode. */
#include "stream_object.h"

#include "model_object.h"
#include "napi_util.h"
#include "settings.h"
#include "stream_handle.h"

#include <tarnovox.h>

#include <cstring>
#include <string>
#include <vector>

struct stream_box {
    stream_handle *h = nullptr;  /* null once let go of */
    std::shared_ptr<env_state> env;
    int64_t external = 0;        /* bytes told to the engine while h is held */
};

namespace {

/* Samples converted per library call: the largest write is cut into
 * pieces of this many so that a conversion never holds a huge copy. */
enum { CHUNK = 1 << 16, MAX_WRITE = 1 << 24, DEFAULT_POLL_MS = 50 };

/* What a stream holds outside the JS heap once audio has come, as
 * measured at the default settings: its ring (about 2 MB), the open
 * utterance and its gate's context. Told to the engine, whose collections
 * otherwise weigh a stream dropped without close() by its small object
 * alone. */
constexpr int64_t STREAM_NATIVE_BYTES = 4 << 20;

void let_go(napi_env env, stream_box *box)
{
    stream_handle *h = box->h;
    if (!h)
        return;
    box->h = nullptr;
    box->env->boxes.erase(box);
    if (box->external) {
        int64_t ignored;
        napi_adjust_external_memory(env, -box->external, &ignored);
        box->external = 0;
    }
    handle_quit_poller(h);
    handle_release(h, true);
}

void finalize_box(napi_env env, void *data, void *)
{
    stream_box *box = static_cast<stream_box *>(data);
    let_go(env, box);
    delete box;
}

stream_handle *open_handle(napi_env env, napi_value v)
{
    void *data = handle_data(env, v, &STREAM_TAG, "stream");
    if (!data)
        return nullptr;
    stream_box *box = static_cast<stream_box *>(data);
    if (!box->h)
        throw_coded(env, TARNOVOX_E_STOPPED, "the stream is closed");
    return box->h;
}

/* createStream(modelHandle, [[name, text], ...]) -> stream handle */
napi_value create_stream(napi_env env, napi_callback_info info)
{
    napi_value argv[2];
    NAPI_TRY(env, get_args(env, info, 2, argv) ? napi_ok : napi_generic_failure);
    tarnovox_model *m = model_of(env, argv[0]);
    if (!m)
        return nullptr;
    struct tarnovox_params p;
    if (!params_from_pairs(env, argv[1], &p))
        return nullptr;
    struct tarnovox_error err;
    tarnovox_stream *s = tarnovox_stream_create(m, &p, &err);
    if (!s) {
        throw_coded(env, err.code, err.text[0] ? err.text : "the stream could not be created");
        return nullptr;
    }
    std::shared_ptr<env_state> st = env_of(env);
    stream_box *box = new stream_box;
    box->env = st;
    box->h = handle_new(s, p, st);
    napi_value obj = new_handle(env, &STREAM_TAG, box, finalize_box);
    if (!obj) {
        let_go(env, box);
        delete box;
        throw_coded(env, TARNOVOX_E_MEMORY, "out of memory");
        return nullptr;
    }
    st->boxes.insert(box);
    int64_t ignored;
    if (napi_adjust_external_memory(env, STREAM_NATIVE_BYTES, &ignored) == napi_ok)
        box->external = STREAM_NATIVE_BYTES;
    return obj;
}

bool write_all(napi_env env, stream_handle *h, const float *pcm, size_t n)
{
    while (n > 0) {
        int32_t part = (int32_t)(n < (size_t)MAX_WRITE ? n : (size_t)MAX_WRITE);
        int32_t rc = tarnovox_stream_write(h->stream, pcm, part);
        if (rc < 0) {
            throw_coded(env, rc, rc == TARNOVOX_E_STOPPED ? "the stream has been stopped"
                                                          : "the samples were refused");
            return false;
        }
        pcm += part;
        n -= (size_t)part;
    }
    return true;
}

/* Int16Array and Buffers of s16le: 1/32768 is a power of two, so every
 * 16-bit sample maps exactly into -1..1, as tarnovox-stream reads them. */
bool write_s16(napi_env env, stream_handle *h, const unsigned char *bytes, size_t n,
               bool little_endian_bytes)
{
    std::vector<float> buf(n < (size_t)CHUNK ? n : (size_t)CHUNK);
    const int16_t *native = reinterpret_cast<const int16_t *>(bytes);
    for (size_t done = 0; done < n;) {
        size_t part = n - done < buf.size() ? n - done : buf.size();
        for (size_t i = 0; i < part; i++) {
            int16_t v;
            if (little_endian_bytes) {
                const unsigned char *b = bytes + 2 * (done + i);
                v = (int16_t)(uint16_t)(b[0] | b[1] << 8);
            } else {
                v = native[done + i];
            }
            buf[i] = (float)v / 32768.0f;
        }
        if (!write_all(env, h, buf.data(), part))
            return false;
        done += part;
    }
    return true;
}

/* Buffers of f32le: copied a part at a time, since a Buffer's bytes need not
 * be aligned for floats; the library's x86-64 is little-endian. */
bool write_f32le(napi_env env, stream_handle *h, const unsigned char *bytes, size_t n)
{
    std::vector<float> buf(n < (size_t)CHUNK ? n : (size_t)CHUNK);
    for (size_t done = 0; done < n;) {
        size_t part = n - done < buf.size() ? n - done : buf.size();
        std::memcpy(buf.data(), bytes + 4 * done, 4 * part);
        if (!write_all(env, h, buf.data(), part))
            return false;
        done += part;
    }
    return true;
}

/* write(handle, samples, f32le): a Float32Array, an Int16Array or a
 * Uint8Array (the package passes only Buffers) of raw bytes, s16le unless
 * f32le is true. Returns the number of samples written. */
napi_value write(napi_env env, napi_callback_info info)
{
    napi_value argv[3];
    NAPI_TRY(env, get_args(env, info, 3, argv) ? napi_ok : napi_generic_failure);
    bool f32le = false;
    if (!is_nullish(env, argv[2]) && !get_bool(env, argv[2], "f32le", &f32le))
        return nullptr;
    stream_handle *h = open_handle(env, argv[0]);
    if (!h)
        return nullptr;
    bool typed = false;
    napi_is_typedarray(env, argv[1], &typed);
    if (!typed) {
        throw_type(env, "samples must be a Float32Array, an Int16Array or a Buffer of s16le");
        return nullptr;
    }
    napi_typedarray_type type;
    size_t length;
    void *data;
    NAPI_TRY(env, napi_get_typedarray_info(env, argv[1], &type, &length, &data, nullptr, nullptr));
    size_t samples = 0;
    bool ok = false;
    if (type == napi_float32_array) {
        samples = length;
        ok = write_all(env, h, static_cast<const float *>(data), length);
    } else if (type == napi_int16_array) {
        samples = length;
        ok = write_s16(env, h, static_cast<const unsigned char *>(data), length, false);
    } else if (type == napi_uint8_array && f32le) {
        if (length % 4) {
            throw_range(env, "a Buffer of f32le samples needs a multiple of 4 bytes, got " +
                                 std::to_string(length));
            return nullptr;
        }
        samples = length / 4;
        ok = write_f32le(env, h, static_cast<const unsigned char *>(data), samples);
    } else if (type == napi_uint8_array) {
        if (length % 2) {
            throw_range(env, "a Buffer of s16le samples needs an even number of bytes, got " +
                                 std::to_string(length));
            return nullptr;
        }
        samples = length / 2;
        ok = write_s16(env, h, static_cast<const unsigned char *>(data), samples, true);
    } else {
        throw_type(env, "samples must be a Float32Array, an Int16Array or a Buffer of s16le");
        return nullptr;
    }
    return ok ? make_int(env, (int64_t)samples) : nullptr;
}

/* read(handle) -> the document text, or null when the library had no
 * memory for it (the results then wait for the next read). */
napi_value read(napi_env env, napi_callback_info info)
{
    napi_value argv[1];
    NAPI_TRY(env, get_args(env, info, 1, argv) ? napi_ok : napi_generic_failure);
    stream_handle *h = open_handle(env, argv[0]);
    if (!h)
        return nullptr;
    char *doc = tarnovox_stream_read(h->stream);
    napi_value out;
    if (!doc) {
        napi_get_null(env, &out);
        return out;
    }
    napi_status status = napi_create_string_utf8(env, doc, NAPI_AUTO_LENGTH, &out);
    tarnovox_free_string(doc);
    NAPI_TRY(env, status);
    return out;
}

napi_value stop(napi_env env, napi_callback_info info)
{
    napi_value argv[1];
    NAPI_TRY(env, get_args(env, info, 1, argv) ? napi_ok : napi_generic_failure);
    stream_handle *h = open_handle(env, argv[0]);
    return h ? handle_stop_async(env, h) : nullptr;
}

/* close(handle): lets go of the stream at once; a destroy that still has
 * to stop it runs on the environment's destroyer thread. Any number of calls. */
napi_value close(napi_env env, napi_callback_info info)
{
    napi_value argv[1];
    NAPI_TRY(env, get_args(env, info, 1, argv) ? napi_ok : napi_generic_failure);
    void *data = handle_data(env, argv[0], &STREAM_TAG, "stream");
    if (!data)
        return nullptr;
    let_go(env, static_cast<stream_box *>(data));
    return undefined_value(env);
}

/* poll(handle, callback[, intervalMs]) */
napi_value poll(napi_env env, napi_callback_info info)
{
    napi_value argv[3];
    NAPI_TRY(env, get_args(env, info, 3, argv) ? napi_ok : napi_generic_failure);
    stream_handle *h = open_handle(env, argv[0]);
    if (!h)
        return nullptr;
    napi_valuetype t;
    if (napi_typeof(env, argv[1], &t) != napi_ok || t != napi_function) {
        throw_type(env, "callback must be a function");
        return nullptr;
    }
    int32_t interval = DEFAULT_POLL_MS;
    if (!is_nullish(env, argv[2]) && !get_int32(env, argv[2], "intervalMs", &interval))
        return nullptr;
    if (interval < 1 || interval > 60000) {
        throw_range(env, "intervalMs must be from 1 to 60000");
        return nullptr;
    }
    return handle_start_poller(env, h, argv[1], interval) ? undefined_value(env) : nullptr;
}

napi_value stream_settings(napi_env env, napi_callback_info info)
{
    napi_value argv[1];
    NAPI_TRY(env, get_args(env, info, 1, argv) ? napi_ok : napi_generic_failure);
    stream_handle *h = open_handle(env, argv[0]);
    return h ? params_to_object(env, &h->params) : nullptr;
}

/* streamGate(handle) -> {gate, note, code}: the gate the stream hears with
 * ("silero", "energy" or "off", named as the settings table names it), the
 * library's note on why it is not the Silero gate auto would have given
 * ("" when nothing stood in the way) and the note's code (TARNOVOX_E_VAD
 * for a Silero model found and unusable, else TARNOVOX_OK). */
napi_value stream_gate(napi_env env, napi_callback_info info)
{
    napi_value argv[1];
    NAPI_TRY(env, get_args(env, info, 1, argv) ? napi_ok : napi_generic_failure);
    stream_handle *h = open_handle(env, argv[0]);
    if (!h)
        return nullptr;
    struct tarnovox_error note;
    int32_t gate = tarnovox_stream_gate(h->stream, &note);
    struct tarnovox_params named = h->params;
    named.gate = gate;
    char name[32];
    struct tarnovox_error err;
    if (gate < 0 ||
        tarnovox_params_get(&named, "gate", name, (int32_t)sizeof name, &err) != TARNOVOX_OK) {
        throw_coded(env, gate < 0 ? gate : err.code, "the stream's gate cannot be read");
        return nullptr;
    }
    napi_value out;
    NAPI_TRY(env, napi_create_object(env, &out));
    napi_set_named_property(env, out, "gate", make_string(env, name));
    napi_set_named_property(env, out, "note", make_string(env, note.text));
    napi_set_named_property(env, out, "code", make_int(env, note.code));
    return out;
}

/* lastError(handle) -> {code, text} of the newest decode-side failure, or
 * null when there has been none. */
napi_value last_error(napi_env env, napi_callback_info info)
{
    napi_value argv[1];
    NAPI_TRY(env, get_args(env, info, 1, argv) ? napi_ok : napi_generic_failure);
    stream_handle *h = open_handle(env, argv[0]);
    if (!h)
        return nullptr;
    struct tarnovox_error err;
    napi_value out;
    if (tarnovox_stream_last_error(h->stream, &err) == TARNOVOX_OK) {
        napi_get_null(env, &out);
        return out;
    }
    NAPI_TRY(env, napi_create_object(env, &out));
    napi_set_named_property(env, out, "code", make_int(env, err.code));
    napi_set_named_property(env, out, "text", make_string(env, err.text));
    return out;
}

/* This environment's stream objects that still hold their handle, its
 * stream handles not yet destroyed and its models not yet released. */
napi_value live_counts(napi_env env, napi_callback_info)
{
    std::shared_ptr<env_state> st = env_of(env);
    napi_value out;
    NAPI_TRY(env, napi_create_object(env, &out));
    napi_set_named_property(env, out, "objects", make_int(env, (int64_t)st->boxes.size()));
    std::lock_guard<std::mutex> lock(st->mu);
    napi_set_named_property(env, out, "streams", make_int(env, st->streams));
    napi_set_named_property(env, out, "models", make_int(env, st->models));
    return out;
}

}  // namespace

void streams_teardown(env_state *st)
{
    std::set<stream_box *> boxes;
    boxes.swap(st->boxes);
    for (stream_box *box : boxes) {
        stream_handle *h = box->h;
        box->h = nullptr;
        handle_quit_poller(h);
        handle_release(h, true);
    }
}

bool stream_object_init(napi_env env, napi_value exports)
{
    return add_function(env, exports, "createStream", create_stream) &&
           add_function(env, exports, "write", write) &&
           add_function(env, exports, "read", read) &&
           add_function(env, exports, "stop", stop) &&
           add_function(env, exports, "close", close) &&
           add_function(env, exports, "poll", poll) &&
           add_function(env, exports, "streamSettings", stream_settings) &&
           add_function(env, exports, "streamGate", stream_gate) &&
           add_function(env, exports, "lastError", last_error) &&
           add_function(env, exports, "liveCounts", live_counts);
}
