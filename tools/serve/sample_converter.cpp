// Sample conversion. libsamplerate runs in streaming mode, one call per
// message, so a rate ratio does not reset at message boundaries.
#include "sample_converter.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Turns a stream's binary messages into 16 kHz floats. converter_push decodes the bytes into
// c->in, then swaps that buffer into c->out when the rate already matches, or else resamples it.
// converter_open must come first, since it sets the format, rate and src that the other calls
// read; converter_flush belongs after the last push, and converter_close frees the resampler.
constexpr int LIBRARY_RATE = 16000;

float clean(float x)
{
    return std::isfinite(x) ? x : 0.0f;
}

void decode_samples(sample_converter *c, const unsigned char *bytes, size_t len)
{
    size_t n = len / sample_size_of(c->format);
    c->in.resize(n);
    for (size_t i = 0; i < n; i++) {
        if (c->format == sample_format::f32le) {
            uint32_t u = (uint32_t)bytes[4 * i] | (uint32_t)bytes[4 * i + 1] << 8 |
                         (uint32_t)bytes[4 * i + 2] << 16 | (uint32_t)bytes[4 * i + 3] << 24;
            float f;
            memcpy(&f, &u, sizeof f);
            c->in[i] = clean(f);
        } else {
            int16_t s = (int16_t)(uint16_t)(bytes[2 * i] | bytes[2 * i + 1] << 8);
            c->in[i] = (float)s / 32768.0f;
        }
    }
}

int resample(sample_converter *c, bool last)
{
    double ratio = (double)LIBRARY_RATE / c->rate;
    size_t in_at = 0;
    c->out.clear();
    for (;;) {
        // Expected output plus slack: 100 samples at 8000 Hz have ratio 2, so 264. The 64 also
        // leaves room for the tail when a flush has no input.
        size_t room = (size_t)((c->in.size() - in_at) * ratio) + 64;
        size_t base = c->out.size();
        c->out.resize(base + room);
        SRC_DATA d;
        memset(&d, 0, sizeof d);
        d.data_in = c->in.data() + in_at;
        d.input_frames = (long)(c->in.size() - in_at);
        d.data_out = c->out.data() + base;
        d.output_frames = (long)room;
        d.src_ratio = ratio;
        d.end_of_input = last ? 1 : 0;
        if (src_process(c->src, &d))
            return -1;
        in_at += (size_t)d.input_frames_used;
        c->out.resize(base + (size_t)d.output_frames_gen);
        // done when the input is used up and, at the end, nothing more comes
        if (in_at >= c->in.size() && (!last || d.output_frames_gen == 0))
            return 0;
    }
}

}  // namespace

sample_converter::~sample_converter()
{
    converter_close(this);
}

int converter_open(sample_converter *c, const stream_request &req)
{
    converter_close(c);
    c->format = req.format;
    c->rate = req.rate;
    if (req.rate == LIBRARY_RATE)
        return 0;
    int err = 0;
    // Medium quality: a 48 kHz stream costs about 3 % of a core.
    c->src = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &err);
    return c->src ? 0 : -1;
}

void converter_close(sample_converter *c)
{
    if (c->src)
        src_delete(c->src);
    c->src = nullptr;
}

size_t sample_size_of(sample_format format)
{
    return format == sample_format::f32le ? 4 : 2;
}

int converter_push(sample_converter *c, const unsigned char *bytes, size_t len)
{
    decode_samples(c, bytes, len);
    if (!c->src) {
        // c->in gets the old output in exchange, which the next decode overwrites.
        c->out.swap(c->in);
        return 0;
    }
    return resample(c, false);
}

int converter_flush(sample_converter *c)
{
    // Otherwise the last message would be resampled twice.
    c->in.clear();
    c->out.clear();
    return c->src ? resample(c, true) : 0;
}
