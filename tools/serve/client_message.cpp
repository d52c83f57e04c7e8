// Client text messages, read with yyjson. The verdicts carry the close code
// the worker sends: 1008 for what breaks the protocol, 1003 for audio the
// server does not take.
#include "client_message.h"

#include <yyjson.h>

#include <cctype>
#include <cstring>

namespace {

constexpr int CLOSE_UNSUPPORTED = 1003;
constexpr int CLOSE_POLICY = 1008;
// Below telephone quality there is no speech worth the conversion, and every
// input sample there becomes two or more for the library to take.
constexpr int RATE_MIN = 8000;
constexpr int RATE_MAX = 768000;

message_verdict refuse(int code, std::string reason)
{
    message_verdict v;
    v.kind = message_kind::bad;
    v.close_code = code;
    if (reason.size() > 123)
        reason.resize(123);
    v.reason = std::move(reason);
    return v;
}

message_verdict take(message_kind kind)
{
    message_verdict v;
    v.kind = kind;
    return v;
}

// A key's text as it may go into a reason: printable ASCII, cut short.
std::string shown(const char *s, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n && out.size() < 40; i++)
        out += (s[i] >= 0x20 && s[i] < 0x7f) ? s[i] : '?';
    return out;
}

message_verdict read_format(yyjson_val *v, stream_request *req)
{
    if (!yyjson_is_str(v))
        return refuse(CLOSE_POLICY, "\"format\" must be a string");
    if (!strcmp(yyjson_get_str(v), "f32le"))
        req->format = sample_format::f32le;
    else if (!strcmp(yyjson_get_str(v), "s16le"))
        req->format = sample_format::s16le;
    else
        return refuse(CLOSE_UNSUPPORTED, "unsupported format \"" +
                                             shown(yyjson_get_str(v), yyjson_get_len(v)) +
                                             "\": f32le or s16le");
    return take(message_kind::describe);
}

message_verdict read_rate(yyjson_val *v, stream_request *req)
{
    if (!yyjson_is_int(v))
        return refuse(CLOSE_POLICY, "\"rate\" must be an integer");
    int64_t rate = yyjson_get_sint(v);
    if (yyjson_is_uint(v) && yyjson_get_uint(v) > (uint64_t)RATE_MAX)
        rate = RATE_MAX + 1;
    if (rate < RATE_MIN || rate > RATE_MAX)
        return refuse(CLOSE_UNSUPPORTED, "unsupported rate: from 8000 to 768000 Hz");
    req->rate = (int)rate;
    return take(message_kind::describe);
}

message_verdict read_language(yyjson_val *v, stream_request *req)
{
    if (!yyjson_is_str(v) || !language_code_looks_valid(yyjson_get_str(v)))
        return refuse(CLOSE_POLICY, "\"language\" must be a language code such as en, or auto");
    // codes are lower case to the recogniser; a client may write "EN"
    std::string code;
    for (const char *c = yyjson_get_str(v); *c; c++)
        code += (char)tolower((unsigned char)*c);
    req->settings.emplace_back("language", code);
    return take(message_kind::describe);
}

// A number setting: a JSON integer or a text, handed to the table as text,
// which alone says what it takes.
message_verdict read_setting(const char *name, yyjson_val *v, stream_request *req)
{
    std::string text;
    if (yyjson_is_int(v))
        text = yyjson_is_uint(v) ? std::to_string(yyjson_get_uint(v))
                                 : std::to_string(yyjson_get_sint(v));
    else if (yyjson_is_str(v))
        text.assign(yyjson_get_str(v), yyjson_get_len(v));
    else
        return refuse(CLOSE_POLICY, std::string("\"") + name + "\" must be a whole number");
    req->settings.emplace_back(name, text);
    return take(message_kind::describe);
}

// A switch: JSON true or false, or what the table takes (0, 1, "on", ...).
message_verdict read_switch(const char *name, yyjson_val *v, stream_request *req)
{
    if (yyjson_is_bool(v)) {
        req->settings.emplace_back(name, yyjson_get_bool(v) ? "1" : "0");
        return take(message_kind::describe);
    }
    if (!yyjson_is_int(v) && !yyjson_is_str(v))
        return refuse(CLOSE_POLICY, std::string("\"") + name + "\" must be true or false");
    return read_setting(name, v, req);
}

// A text setting, the prompt: a JSON string, which the table judges (its
// length, its UTF-8). A NUL inside would cut the C text the table gets.
message_verdict read_text(const char *name, yyjson_val *v, stream_request *req)
{
    if (!yyjson_is_str(v))
        return refuse(CLOSE_POLICY, std::string("\"") + name + "\" must be a string");
    if (strlen(yyjson_get_str(v)) != yyjson_get_len(v))
        return refuse(CLOSE_POLICY, std::string("\"") + name + "\" must not hold NUL characters");
    req->settings.emplace_back(name, std::string(yyjson_get_str(v), yyjson_get_len(v)));
    return take(message_kind::describe);
}

bool is_client_setting(const char *key)
{
    for (int i = 0; CLIENT_SETTINGS[i]; i++)
        if (!strcmp(key, CLIENT_SETTINGS[i]))
            return true;
    return false;
}

message_verdict read_object(yyjson_val *root, bool first, stream_request *req)
{
    yyjson_val *type = yyjson_obj_get(root, "type");
    if (type) {
        if (!yyjson_is_str(type) || strcmp(yyjson_get_str(type), "stop") ||
            yyjson_obj_size(root) != 1)
            return refuse(CLOSE_POLICY, "unknown message: only {\"type\":\"stop\"} has a type");
        return take(message_kind::stop);
    }
    if (!first)
        return refuse(CLOSE_POLICY, "unknown message: after the first, only {\"type\":\"stop\"}");
    stream_request r = *req;
    size_t i, n;
    yyjson_val *key, *val;
    yyjson_obj_foreach(root, i, n, key, val) {
        const char *k = yyjson_get_str(key);
        message_verdict v;
        if (!strcmp(k, "format"))
            v = read_format(val, &r);
        else if (!strcmp(k, "rate"))
            v = read_rate(val, &r);
        else if (!strcmp(k, "language"))
            v = read_language(val, &r);
        else if (!strcmp(k, "result_detail") || !strcmp(k, "translate"))
            v = read_switch(k, val, &r);
        else if (!strcmp(k, "prompt"))
            v = read_text(k, val, &r);
        else if (is_client_setting(k))
            v = read_setting(k, val, &r);
        else
            return refuse(CLOSE_POLICY,
                          "unknown key \"" + shown(k, yyjson_get_len(key)) + "\"");
        if (v.kind == message_kind::bad)
            return v;
    }
    *req = r;
    return take(message_kind::describe);
}

}  // namespace

const char *const CLIENT_SETTINGS[] = {"language",      "endpoint_ms", "max_utterance_ms",
                                       "live_min_ms",   "result_detail", "translate",
                                       "prompt",        nullptr};

message_verdict apply_client_settings(const stream_request &req, const tarnovox_params &server,
                                      tarnovox_params *out)
{
    tarnovox_params p = server;
    for (const auto &[name, value] : req.settings) {
        tarnovox_error e;
        if (tarnovox_params_set(&p, name.c_str(), value.c_str(), &e) != TARNOVOX_OK) {
            message_verdict v = refuse(CLOSE_POLICY, e.text);
            v.library_code = e.code;
            return v;
        }
    }
    std::string past;
    if (p.max_utterance_ms > server.max_utterance_ms)
        past = "max_utterance_ms must be at most " + std::to_string(server.max_utterance_ms) +
               " on this server";
    else if (p.endpoint_ms >= p.max_utterance_ms)
        past = "endpoint_ms must be shorter than max_utterance_ms (" +
               std::to_string(p.max_utterance_ms) + ")";
    // Live results of shorter utterances cost every stream's decodes
    // more, so a client may ask for them later than the server gives them,
    // never sooner.
    else if (p.live_min_ms < server.live_min_ms)
        past = "live_min_ms must be at least " + std::to_string(server.live_min_ms) +
               " on this server";
    if (!past.empty()) {
        message_verdict v = refuse(CLOSE_POLICY, past);
        v.library_code = TARNOVOX_E_ARGUMENT;
        return v;
    }
    *out = p;
    return take(message_kind::describe);
}

bool language_code_looks_valid(const std::string &code)
{
    if (code.size() < 2 || code.size() > 31)
        return false;
    for (char c : code)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    return true;
}

message_verdict read_client_message(const char *text, size_t len, bool first,
                                    stream_request *req)
{
    // Duplicate keys would let "rate" mean two things; yyjson keeps both, and
    // the walk above takes each in turn, the last one winning like JSON.parse.
    yyjson_doc *doc = yyjson_read(text, len, 0);
    if (!doc)
        return refuse(CLOSE_POLICY, "not a JSON text");
    yyjson_val *root = yyjson_doc_get_root(doc);
    message_verdict v = yyjson_is_obj(root) ? read_object(root, first, req)
                                            : refuse(CLOSE_POLICY, "not a JSON object");
    yyjson_doc_free(doc);
    return v;
}
