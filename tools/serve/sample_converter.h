// Client audio to the library's samples: little-endian f32 or s16 at any
// rate from 8000 to 768000 Hz in, 16 kHz float out.
#ifndef TARNOVOX_SERVE_SAMPLE_CONVERTER_H
#define TARNOVOX_SERVE_SAMPLE_CONVERTER_H

#include "client_message.h"

#include <samplerate.h>

#include <cstddef>
#include <vector>

// Owns its libsamplerate state: whoever holds the converter frees it by
// holding it (the state is some 140 KB, and a session may end on any of
// many paths). Not copyable, since two copies would free one state twice.
struct sample_converter {
    sample_converter() = default;
    ~sample_converter();
    sample_converter(const sample_converter &) = delete;
    sample_converter &operator=(const sample_converter &) = delete;

    sample_format format = sample_format::f32le;
    int rate = 16000;
    SRC_STATE *src = nullptr;  // null at 16000 Hz
    std::vector<float> in;     // the message's samples, as floats at its rate
    std::vector<float> out;    // the last conversion's 16 kHz samples
};

// Prepares c for req's format and rate, freeing what it held before.
// Returns 0, or -1 when libsamplerate cannot be set up (out of memory).
int converter_open(sample_converter *c, const stream_request &req);

// Frees the libsamplerate state now; the destructor does it too.
void converter_close(sample_converter *c);

// The size of one sample of a format, in bytes.
size_t sample_size_of(sample_format format);

// Converts one binary message, whose length must be whole samples, into
// c->out (replaced). NaN and infinite samples become 0. Returns 0, or -1 when
// libsamplerate fails.
int converter_push(sample_converter *c, const unsigned char *bytes, size_t len);

// Puts what the resampler still holds into c->out, for the end of the stream.
int converter_flush(sample_converter *c);

#endif
