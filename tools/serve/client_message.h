// The text messages a client sends: the optional first one that describes
// its audio, and the stop request.
#ifndef TARNOVOX_SERVE_CLIENT_MESSAGE_H
#define TARNOVOX_SERVE_CLIENT_MESSAGE_H

#include <tarnovox.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

enum class sample_format { f32le, s16le };

struct stream_request {
    // Raw bytes are 16-bit samples unless the description says "f32le", as
    // on every other path raw samples take (the CLI's standard input, the
    // bindings' bytes): a WAV file's data goes as it is.
    sample_format format = sample_format::s16le;
    int rate = 16000;
    // Stream settings the client asked for, by the settings table's names
    // and as text, in the order given: only the names of
    // CLIENT_SETTINGS.
    std::vector<std::pair<std::string, std::string>> settings;
};

// The stream settings a client may set in its first message: none names a
// file (a prompt is text, given to the decoder as it is), and each costs
// the server no more than its own options allow.
extern const char *const CLIENT_SETTINGS[];

enum class message_kind {
    describe,  // the first message's audio description, into the request
    stop,      // {"type":"stop"}
    bad        // close with close_code and reason
};

struct message_verdict {
    message_kind kind = message_kind::bad;
    int close_code = 0;
    std::string reason;  // at most 123 bytes, what a close frame holds
    int library_code = TARNOVOX_OK;  // a setting the library refused: its code
};

// Reads a client's text message. A description is only taken when first is
// true; a later message can only be the stop request. Keys other than
// "format", "rate", "type" and CLIENT_SETTINGS are refused, so that a
// client's misspelt setting is not silently ignored.
message_verdict read_client_message(const char *text, size_t len, bool first,
                                    stream_request *req);

// The server's settings with the client's on top, each set through the
// library's table. A value the table refuses closes with 1008 and the
// library's code and text; so does one past the server's own bounds:
// max_utterance_ms no longer than the server's (it bounds the cost of one
// decode), endpoint_ms shorter than the utterance. kind is describe when
// all went in.
message_verdict apply_client_settings(const stream_request &req, const tarnovox_params &server,
                                      tarnovox_params *out);

// Whether a language code is one the server passes on: letters only, 2 to 31
// of them ("en", "yue", "english", "auto").
bool language_code_looks_valid(const std::string &code);

#endif
