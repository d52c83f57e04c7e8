/*
 * Decodes a whole sound file away from the JS thread and settles a Promise with its samples as 16
 * kHz mono floats. One heap-allocated request carries the path in and either the samples or an
 * error text out. read_audio fills in the path on the JS thread, execute does the slow work on a
 * pool thread, and complete, back on the JS thread, settles the Promise. The steps follow one
 * another, so the request needs no lock. JS values may not be touched on the pool thread, which is
 * why a failure there travels as text.
 */
#include "audio_file.h"

#include "napi_util.h"

#include <samplerate.h>
#include <tarnovox.h>
#include <sndfile.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// The rate bounds keep the conversion ratio between 16000/768000, about 0.021, and 16000/1000 =
// 16, inside the 1/256 to 256 that libsamplerate accepts.
enum { RATE = 16000, READ_FRAMES = 4096, MIN_RATE = 1000, MAX_RATE = 768000 };

// Once queued, the request belongs to complete, which deletes it.
struct read_request {
    std::string path;
    std::vector<float> samples;  /* 16 kHz mono */
    std::string error;           /* empty on success */
    napi_async_work work = nullptr;
    napi_deferred deferred = nullptr;
};

/* Channels averaged into mono at the file's own rate. */
bool decode(read_request *r, std::vector<float> *mono, int *rate)
{
    /* libsndfile words a missing file as a "System error"; say it plainly. */
    FILE *probe = std::fopen(r->path.c_str(), "rb");
    if (!probe) {
        r->error = "cannot read audio '" + r->path + "': " + std::strerror(errno);
        return false;
    }
    std::fclose(probe);
    SF_INFO info;
    // libsndfile expects a zeroed format when it opens a file for reading.
    std::memset(&info, 0, sizeof info);
    SNDFILE *snd = sf_open(r->path.c_str(), SFM_READ, &info);
    if (!snd) {
        // No handle exists after a failed open, so the text comes from the library's global error
        // state.
        r->error = "cannot read audio '" + r->path + "': " + sf_strerror(nullptr);
        return false;
    }
    if (info.channels < 1 || info.samplerate < MIN_RATE || info.samplerate > MAX_RATE) {
        r->error = "cannot read audio '" + r->path + "': unsupported layout (" +
                   std::to_string(info.channels) + " channels at " +
                   std::to_string(info.samplerate) + " Hz)";
        sf_close(snd);
        return false;
    }
    /* Float reads of integer files come back in -1..1, as the library wants. */
    sf_command(snd, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    const int channels = info.channels;
    // Samples are interleaved: channel c of frame i sits at i * channels + c, so stereo needs 8192
    // floats here.
    std::vector<float> frames((size_t)READ_FRAMES * channels);
    if (info.frames > 0 && info.frames < (sf_count_t)1 << 32)
        mono->reserve((size_t)info.frames);
    // The loop runs until no frames come back; the header's frame count only sizes the reservation
    // above.
    for (;;) {
        sf_count_t got = sf_readf_float(snd, frames.data(), READ_FRAMES);
        if (got <= 0)
            break;
        for (sf_count_t i = 0; i < got; i++) {
            float sum = 0.0f;
            for (int c = 0; c < channels; c++)
                sum += frames[(size_t)i * channels + c];
            mono->push_back(sum / (float)channels);
        }
    }
    // A read that returns nothing can mean the end or a failure. The handle tells which, so it
    // must be asked before it is closed.
    bool ok = sf_error(snd) == SF_ERR_NO_ERROR;
    if (!ok)
        r->error = "cannot read audio '" + r->path + "': " + sf_strerror(snd);
    sf_close(snd);
    *rate = info.samplerate;
    return ok;
}

void execute(napi_env, void *data)
{
    read_request *r = static_cast<read_request *>(data);
    std::vector<float> mono;
    int rate = RATE;
    try {
        if (!decode(r, &mono, &rate))
            return;
        // With nothing to convert, the swap hands the buffer over without copying it.
        if (rate == RATE || mono.empty()) {
            r->samples.swap(mono);
            return;
        }
        SRC_DATA d;
        std::memset(&d, 0, sizeof d);
        d.src_ratio = (double)RATE / rate;
        // The 64 extra samples leave slack for rounding: 8000 samples at 8000 Hz have ratio 2 and
        // get room for 16064.
        r->samples.resize((size_t)((double)mono.size() * d.src_ratio) + 64);
        d.data_in = mono.data();
        d.input_frames = (long)mono.size();
        d.data_out = r->samples.data();
        d.output_frames = (long)r->samples.size();
        d.end_of_input = 1;
        int code = src_simple(&d, SRC_SINC_MEDIUM_QUALITY, 1);
        if (code) {
            r->error = std::string("resampling failed: ") + src_strerror(code);
            r->samples.clear();
            return;
        }
        // Cuts the slack off again, or it would be heard as trailing silence.
        r->samples.resize((size_t)d.output_frames_gen);
    } catch (const std::bad_alloc &) {
        // An exception must not leave a pool callback, so running out of memory becomes an
        // ordinary rejection.
        r->error = "cannot read audio '" + r->path + "': out of memory";
        r->samples.clear();
    }
}

void complete(napi_env env, napi_status, void *data)
{
    read_request *r = static_cast<read_request *>(data);
    napi_value out = nullptr, buffer;
    void *bytes = nullptr;
    if (r->error.empty()) {
        /* A copy into memory V8 owns: Electron refuses external buffers. */
        size_t n = r->samples.size();
        // The buffer is sized in bytes, the typed array in elements: 16000 samples take 64000
        // bytes.
        if (napi_create_arraybuffer(env, n * sizeof(float), &bytes, &buffer) == napi_ok &&
            napi_create_typedarray(env, napi_float32_array, n, buffer, 0, &out) == napi_ok) {
            if (n)
                std::memcpy(bytes, r->samples.data(), n * sizeof(float));
        } else {
            out = nullptr;
            r->error = "cannot read audio '" + r->path + "': out of memory";
        }
    }
    // Settling frees the deferred, so exactly one of the two branches may run.
    if (out) {
        napi_resolve_deferred(env, r->deferred, out);
    } else {
        napi_value msg, error;
        napi_create_string_utf8(env, r->error.c_str(), r->error.size(), &msg);
        napi_create_error(env, nullptr, msg, &error);
        napi_reject_deferred(env, r->deferred, error);
    }
    napi_delete_async_work(env, r->work);
    delete r;
}

// Bad arguments throw at once, while failures in reading the file reject the Promise.
napi_value read_audio(napi_env env, napi_callback_info info)
{
    napi_value argv[1];
    if (!get_args(env, info, 1, argv))
        return nullptr;
    read_request *r = new read_request;
    if (!get_string(env, argv[0], "path", &r->path)) {
        delete r;
        return nullptr;
    }
    napi_value promise = nullptr;
    if (napi_create_promise(env, &r->deferred, &promise) != napi_ok ||
        napi_create_async_work(env, nullptr, make_string(env, "tarnovox audio read"), execute,
                               complete, r, &r->work) != napi_ok ||
        napi_queue_async_work(env, r->work) != napi_ok) {
        delete r;
        throw_coded(env, TARNOVOX_E_MEMORY, "cannot queue the audio read");
        return nullptr;
    }
    return promise;
}

}  // namespace

bool audio_file_init(napi_env env, napi_value exports)
{
    return add_function(env, exports, "readAudio", read_audio);
}
