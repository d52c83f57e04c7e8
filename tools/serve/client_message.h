// The text messages a client sends: the optional first one that describes
// its audio, and the stop request.
#ifndef TARNOVOX_SERVE_CLIENT_MESSAGE_H
#define TARNOVOX_SERVE_CLIENT_MESSAGE_H

#include <cstddef>
#include <string>

enum class sample_format { f32le, s16le };

struct stream_request {
    sample_format format = sample_format::f32le;
    int rate = 16000;
    std::string language;  // empty: the server's language
};

enum class message_kind {
    describe,  // the first message's audio description, into the request
    stop,      // {"type":"stop"}
    bad        // close with close_code and reason
};

struct message_verdict {
    message_kind kind = message_kind::bad;
    int close_code = 0;
    std::string reason;  // at most 123 bytes, what a close frame holds
};

// Reads a client's text message. A description is only taken when first is
// true; a later message can only be the stop request. Keys other than
// "format", "rate", "language" and "type" are refused, so that a client's
// misspelt setting is not silently ignored.
message_verdict read_client_message(const char *text, size_t len, bool first,
                                    stream_request *req);

// Whether a language code is one the server passes on: letters only, 2 to 31
// of them ("en", "yue", "english", "auto").
bool language_code_looks_valid(const std::string &code);

#endif
