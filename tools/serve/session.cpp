// A session's library calls: write and read are quick (a copy into the
// ring, a document from the results waiting) and run on the loop. Create
// (a few milliseconds: the stream's Silero context) and stop (it decodes
// the rest of the audio, seconds at times) run on the blocking pool; audio
// that comes while the stream is being made waits in the session.
#include "session.h"

#include "../open_stream.h"
#include "client_message.h"
#include "sample_converter.h"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <yyjson.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <linux/sockios.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using std::chrono::milliseconds;
using std::chrono::seconds;
using steady = std::chrono::steady_clock;

namespace {

constexpr size_t MESSAGE_MAX = 1 << 20;
// How often documents are fetched from the library: a result waits at most
// this long before it is sent.
constexpr milliseconds POLL_EVERY{20};
// A client that answers no ping for this long is taken to be gone.
constexpr seconds PEER_SILENT{10};
// Once the server closes, a client that never completes the close
// handshake is cut off after this.
constexpr seconds CLOSE_GRACE{5};
// A client this far behind (results sent and not acknowledged, and results
// not yet sent) gets no live documents until it catches up: each is
// superseded by the next, while a document with a final result is always
// kept. Some ten seconds of results.
constexpr size_t BEHIND_BYTES = 8 * 1024;
// A client that stays behind this long does not read its results: it is
// closed with 1008, which bounds what waits for it.
constexpr seconds BEHIND_LIMIT{10};
constexpr int CLOSE_BROKEN = 1006;  // never sent: the connection ended without a close

}  // namespace

struct session {
    session(session_place &p, tcp::socket sock)
        : place(p), ws(std::move(sock)), poll(p.loop), idle(p.loop), grace(p.loop) {}

    session_place &place;
    websocket::stream<beast::tcp_stream> ws;
    net::steady_timer poll, idle, grace;
    http::request<http::string_body> upgrade;
    beast::flat_buffer in;
    std::deque<std::string> outbox;
    bool writing = false;
    bool first_message = true;
    bool started = false;       // the stream takes audio
    bool creating = false;      // the stream is being made on the pool
    std::vector<float> early;   // audio that came meanwhile
    bool finish_held = false;   // a finish asked for meanwhile, with why
    int held_code = 0;
    std::string held_reason;
    tarnovox_stream *stream = nullptr;
    bool stream_stopped = false;
    bool stopping = false;      // a stop runs on the pool
    bool finishing = false;     // no more input is taken; closing once sent
    bool close_sent = false;
    bool ended = false;
    bool accepted = false;      // the upgrade is answered: frames may go out
    bool close_on_accept = false;
    int accept_close_code = 0;
    std::string accept_close_reason;
    steady::time_point behind_since{};  // epoch: not behind
    websocket::close_reason why;
    stream_request req;
    sample_converter conv;
    // When the stream's audio arrived: (samples taken so far, time), for
    // the latency of the finals that end in it.
    std::deque<std::pair<int64_t, steady::time_point>> arrivals;
    stream_figures figures;
};

namespace {

using session_ptr = std::shared_ptr<session>;

void end_session(const session_ptr &s, int code);

int socket_of(session &s)
{
    return beast::get_lowest_layer(s.ws).socket().native_handle();
}

// Whether the client has ended its side of the connection without a close
// (it closed its socket, or was killed): the audio it sent before is not
// worth decoding, since no client is left to take the results.
bool client_gone(session &s)
{
    pollfd p{socket_of(s), POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// What the server needs of a document: whether it holds results, the
// finals' ends, and the stream's running decode figures.
struct document_facts {
    bool live = false;
    std::vector<int64_t> final_ends_ms;
    int64_t decode_ms = -1, live_skips = -1;
};

document_facts facts_of(const char *doc)
{
    document_facts f;
    yyjson_doc *d = yyjson_read(doc, strlen(doc), 0);
    yyjson_val *root = d ? yyjson_doc_get_root(d) : nullptr;
    yyjson_val *segments = yyjson_obj_get(root, "segments");
    size_t i, n;
    yyjson_val *seg;
    yyjson_arr_foreach(segments, i, n, seg) {
        if (yyjson_get_bool(yyjson_obj_get(seg, "final")))
            f.final_ends_ms.push_back(yyjson_get_sint(yyjson_obj_get(seg, "t1_ms")));
        else
            f.live = true;
    }
    yyjson_val *stats = yyjson_obj_get(root, "stats");
    if (yyjson_is_int(yyjson_obj_get(stats, "decode_ms")))
        f.decode_ms = yyjson_get_sint(yyjson_obj_get(stats, "decode_ms"));
    if (yyjson_is_int(yyjson_obj_get(stats, "live_skips")))
        f.live_skips = yyjson_get_sint(yyjson_obj_get(stats, "live_skips"));
    yyjson_doc_free(d);
    return f;
}

// A final's latency: from the arrival of the audio that holds its end to
// now. Arrivals before it are no longer needed, since finals come in order.
void count_final(session &s, int64_t t1_ms, steady::time_point now)
{
    int64_t end = t1_ms * 16;
    while (s.arrivals.size() > 1 && s.arrivals.front().first < end)
        s.arrivals.pop_front();
    if (!s.arrivals.empty())
        count_latency(&s.figures,
                      std::chrono::duration<double>(now - s.arrivals.front().second).count());
    s.figures.finals++;
}

bool behind(session &s)
{
    int in_kernel = 0;
    if (ioctl(socket_of(s), SIOCOUTQ, &in_kernel) != 0)
        in_kernel = 0;
    size_t waiting = in_kernel > 0 ? (size_t)in_kernel : 0;
    for (const std::string &doc : s.outbox)
        waiting += doc.size();
    return waiting > BEHIND_BYTES;
}

void write_next(const session_ptr &s);

void close_when_sent(const session_ptr &s)
{
    if (!s->finishing || s->writing || !s->outbox.empty() || s->close_sent || s->ended)
        return;
    s->close_sent = true;
    s->ws.async_close(s->why, [s](beast::error_code) { end_session(s, s->why.code); });
}

void write_next(const session_ptr &s)
{
    if (s->writing || s->ended)
        return;
    if (s->outbox.empty()) {
        close_when_sent(s);
        return;
    }
    s->writing = true;
    s->ws.text(true);
    s->ws.async_write(net::buffer(s->outbox.front()), [s](beast::error_code ec, size_t) {
        s->writing = false;
        if (ec) {
            end_session(s, CLOSE_BROKEN);
            return;
        }
        s->outbox.pop_front();
        write_next(s);
    });
}

// Takes the library's document; every_one sends it even without results
// (the one read after the stop, which ends the stream for the client).
void send_document(const session_ptr &s, bool every_one)
{
    char *doc = tarnovox_stream_read(s->stream);
    if (!doc)
        return;
    document_facts f = facts_of(doc);
    if (f.decode_ms >= 0)
        s->figures.decode_ms = f.decode_ms;
    if (f.live_skips >= 0)
        s->figures.live_skips = f.live_skips;
    bool with_final = !f.final_ends_ms.empty();
    if (every_one || with_final || (f.live && !behind(*s))) {
        s->outbox.emplace_back(doc);
        auto now = steady::now();
        for (int64_t t1 : f.final_ends_ms)
            count_final(*s, t1, now);
    }
    tarnovox_free_string(doc);
    write_next(s);
}

// The arrival is noted now, also for audio that waits for its stream.
void take_audio(session &s, const std::vector<float> &samples)
{
    if (samples.empty())
        return;
    if (s.creating) {
        s.early.insert(s.early.end(), samples.begin(), samples.end());
        s.arrivals.emplace_back(s.figures.audio_samples + (int64_t)s.early.size(),
                                steady::now());
        return;
    }
    if (tarnovox_stream_write(s.stream, samples.data(), (int32_t)samples.size()) > 0) {
        s.figures.audio_samples += (int64_t)samples.size();
        s.arrivals.emplace_back(s.figures.audio_samples, steady::now());
    }
}

void release(const session_ptr &s);

// Stops the stream on the blocking pool, then runs then on the loop; a
// session that has ended meanwhile is released instead.
void stop_then(const session_ptr &s, void (*then)(const session_ptr &))
{
    s->stopping = true;
    net::post(s->place.blocking, [s, then]() mutable {
        tarnovox_stream_stop(s->stream);
        net::io_context &loop = s->place.loop;
        // the pool keeps no reference: the session is the loop's again
        net::post(loop, [s = std::move(s), then]() {
            s->stopping = false;
            s->stream_stopped = true;
            if (s->ended)
                release(s);
            else
                then(s);
        });
    });
}

void start_grace(const session_ptr &s, steady::duration within)
{
    s->grace.expires_after(within);
    s->grace.async_wait([s](beast::error_code ec) {
        if (!ec)
            end_session(s, s->close_sent ? s->why.code : CLOSE_BROKEN);
    });
}

// Stops taking input, and closes with code once the stream's last document
// (when a stream ran) has gone out.
void finish(const session_ptr &s, int code, const std::string &reason)
{
    if (s->finishing || s->ended)
        return;
    if (s->creating) {
        // the stream's last document is still to come: once it exists
        s->finish_held = true;
        s->held_code = code;
        s->held_reason = reason;
        return;
    }
    s->finishing = true;
    s->why = websocket::close_reason((websocket::close_code)code, reason.substr(0, 123));
    s->poll.cancel();
    s->idle.cancel();
    if (!s->started) {
        start_grace(s, CLOSE_GRACE);
        write_next(s);
        return;
    }
    if (converter_flush(&s->conv) == 0)
        take_audio(*s, s->conv.out);
    s->started = false;
    stop_then(s, [](const session_ptr &s) {
        send_document(s, true);
        start_grace(s, CLOSE_GRACE);
        write_next(s);
    });
}

// A refusal that the client can read: the library's code and text as a
// document, then the close.
void refuse(const session_ptr &s, int close_code, int library_code, const std::string &text)
{
    yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = yyjson_mut_obj(d);
    yyjson_mut_doc_set_root(d, root);
    yyjson_mut_obj_add_strncpy(d, root, "error", text.data(), text.size());
    yyjson_mut_obj_add_int(d, root, "code", library_code);
    char *json = yyjson_mut_write(d, 0, nullptr);
    if (json) {
        s->outbox.emplace_back(json);
        free(json);
    }
    yyjson_mut_doc_free(d);
    finish(s, close_code, text);
}

// The client has not kept up for BEHIND_LIMIT. What waits for it is
// dropped, its stream is left undone (nobody takes the results), and the
// close goes out behind the document being written. A client that reads
// again within the grace gets that close, 1008; one that never does is cut
// off.
void give_up_on_reader(const session_ptr &s)
{
    std::fprintf(stderr,
                 "tarnovox-serve: a client has not read its results for %d s; "
                 "closing with 1008\n",
                 (int)BEHIND_LIMIT.count());
    s->finishing = true;
    s->started = false;
    s->why = websocket::close_reason(websocket::close_code::policy_error, "results not read");
    s->poll.cancel();
    s->idle.cancel();
    while (s->outbox.size() > (s->writing ? 1u : 0u))
        s->outbox.pop_back();
    start_grace(s, BEHIND_LIMIT + CLOSE_GRACE);
    write_next(s);
}

// Keeps the time the client has been behind; true once that is too long.
bool behind_too_long(session &s)
{
    if (!behind(s)) {
        s.behind_since = {};
        return false;
    }
    auto now = steady::now();
    if (s.behind_since == steady::time_point{})
        s.behind_since = now;
    return now - s.behind_since >= BEHIND_LIMIT;
}

void arm_idle(const session_ptr &s)
{
    s->idle.expires_after(seconds(s->place.cfg.idle_seconds));
    s->idle.async_wait([s](beast::error_code ec) {
        if (!ec)
            finish(s, 1000, "idle");
    });
}

void poll_tick(const session_ptr &s)
{
    s->poll.expires_after(POLL_EVERY);
    s->poll.async_wait([s](beast::error_code ec) {
        if (ec || s->finishing || s->ended)
            return;
        if (s->started && behind_too_long(*s)) {
            give_up_on_reader(s);
            return;
        }
        if (s->started)
            send_document(s, false);
        poll_tick(s);
    });
}

void stream_made(const session_ptr &s, tarnovox_stream *stream, int code,
                 const std::string &why);

// Makes the client's stream on the model, on the pool: the server's
// settings with the client's on top. A setting or language the client
// names and the library refuses is the client's mistake (1008); any other
// failure is the server's (1011). Returns false when the session is
// closing instead.
bool start_stream(const session_ptr &s)
{
    if (converter_open(&s->conv, s->req)) {
        refuse(s, 1011, TARNOVOX_E_MEMORY, "out of memory");
        return false;
    }
    tarnovox_params p;
    message_verdict v = apply_client_settings(s->req, s->place.cfg.params, &p);
    if (v.kind == message_kind::bad) {
        refuse(s, v.close_code, v.library_code, v.reason);
        return false;
    }
    s->creating = true;
    net::post(s->place.blocking, [s, p]() mutable {
        tarnovox_model_params mp = s->place.cfg.model_params();
        char warning[512], why[1024];
        tarnovox_stream *stream = nullptr;
        // the server's gate was settled at start: no second fallback here
        int code = open_stream_on(s->place.model, &mp, &p, 1, &stream, warning, sizeof warning,
                                  why, sizeof why);
        std::string reason = code == TARNOVOX_OK ? "" : why;
        net::io_context &loop = s->place.loop;
        net::post(loop, [s = std::move(s), stream, code, reason]() {
            stream_made(s, stream, code, reason);
        });
    });
    return true;
}

void stream_made(const session_ptr &s, tarnovox_stream *stream, int code, const std::string &why)
{
    s->creating = false;
    if (s->ended) {
        // nobody is left for it: it has taken no audio, so it stops at once
        if (stream && !s->place.own_process)
            net::post(s->place.blocking, [stream]() { tarnovox_stream_destroy(stream); });
        return;
    }
    if (code != TARNOVOX_OK) {
        s->early.clear();
        refuse(s, code == TARNOVOX_E_LANGUAGE ? 1008 : 1011, code, why);
        return;
    }
    s->stream = stream;
    s->started = true;
    std::vector<float> early;
    early.swap(s->early);
    if (!early.empty() &&
        tarnovox_stream_write(stream, early.data(), (int32_t)early.size()) > 0)
        s->figures.audio_samples += (int64_t)early.size();
    if (s->finish_held)
        finish(s, s->held_code, s->held_reason);
}

void on_text(const session_ptr &s, const char *text, size_t len)
{
    message_verdict v = read_client_message(text, len,
                                            s->first_message && !s->started && !s->creating,
                                            &s->req);
    s->first_message = false;
    if (v.kind == message_kind::bad)
        finish(s, v.close_code, v.reason);
    else if (v.kind == message_kind::stop)
        finish(s, 1000, "");
    else
        start_stream(s);
}

void on_binary(const session_ptr &s, const unsigned char *bytes, size_t len)
{
    if (client_gone(*s)) {
        end_session(s, CLOSE_BROKEN);
        return;
    }
    s->first_message = false;
    if (!s->started && !s->creating && !start_stream(s))
        return;
    if (len % converter_sample_size(&s->conv)) {
        finish(s, 1007, "binary message is not whole samples");
        return;
    }
    if (converter_push(&s->conv, bytes, len)) {
        finish(s, 1011, "sample rate conversion failed");
        return;
    }
    take_audio(*s, s->conv.out);
    // idle means without audio: an empty message is no sign of life
    if (len > 0)
        arm_idle(s);
}

void read_next(const session_ptr &s)
{
    s->ws.async_read(s->in, [s](beast::error_code ec, size_t) {
        if (s->ended)
            return;
        if (ec) {
            // the client closed, vanished or broke the framing (Beast has
            // then sent its close code already); nobody is left to read more
            int code = CLOSE_BROKEN;
            if (s->close_sent)
                code = s->why.code;
            else if (ec == websocket::error::closed && s->ws.reason().code)
                code = s->ws.reason().code;
            end_session(s, code);
            return;
        }
        if (!s->finishing) {
            auto data = s->in.cdata();
            if (s->ws.got_text())
                on_text(s, (const char *)data.data(), data.size());
            else
                on_binary(s, (const unsigned char *)data.data(), data.size());
        }
        s->in.consume(s->in.size());
        read_next(s);
    });
}

void release(const session_ptr &s)
{
    tarnovox_stream_destroy(s->stream);  // stopped: nothing left to wait for
    s->stream = nullptr;
    beast::error_code ignored;
    beast::get_lowest_layer(s->ws).socket().close(ignored);
    s->place.ended(s.get(), s->figures);
}

// Once: the session is over. A stream that still runs is stopped on the
// pool first (its decode thread must end before it is destroyed), except
// in a process of its own, whose end frees the stream.
void end_session(const session_ptr &s, int code)
{
    if (s->ended)
        return;
    s->ended = true;
    s->figures.close_code = code;
    s->poll.cancel();
    s->idle.cancel();
    s->grace.cancel();
    if (s->place.own_process) {
        s->place.ended(s.get(), s->figures);
        return;
    }
    if (s->stopping)
        return;  // released when the stop comes back
    if (!s->stream || s->stream_stopped) {
        release(s);
        return;
    }
    stop_then(s, [](const session_ptr &s) { release(s); });
}

}  // namespace

std::shared_ptr<session> session_start(session_place &place, tcp::socket sock,
                                       http::request<http::string_body> req)
{
    auto s = std::make_shared<session>(place, std::move(sock));
    websocket::stream_base::timeout t{};
    t.handshake_timeout = seconds(10);
    t.idle_timeout = PEER_SILENT;
    t.keep_alive_pings = true;
    s->ws.set_option(t);
    s->ws.set_option(websocket::stream_base::decorator([](websocket::response_type &res) {
        res.set(http::field::server, std::string("tarnovox-serve/") + tarnovox_version());
    }));
    s->ws.read_message_max(MESSAGE_MAX);
    s->upgrade = std::move(req);
    s->ws.async_accept(s->upgrade, [s](beast::error_code ec) {
        if (ec) {
            end_session(s, CLOSE_BROKEN);
            return;
        }
        s->accepted = true;
        arm_idle(s);
        poll_tick(s);
        read_next(s);
        if (s->close_on_accept)
            finish(s, s->accept_close_code, s->accept_close_reason);
    });
    return s;
}

void session_close(const std::shared_ptr<session> &s, int code, const char *reason)
{
    if (!s->accepted) {
        // no close frame before the upgrade's answer
        s->close_on_accept = true;
        s->accept_close_code = code;
        s->accept_close_reason = reason;
        return;
    }
    finish(s, code, reason);
}

const stream_figures &session_figures(const session &s)
{
    return s.figures;
}
