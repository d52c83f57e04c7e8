// The worker: a single-threaded Asio loop around one library stream. Reads
// and writes are asynchronous; the library calls (the model's load, the
// stream's create, write, read and stop) are made on the loop itself, which
// is fine because the process serves one client only.
#include "worker.h"

#include "../open_stream.h"
#include "client_message.h"
#include "sample_converter.h"

#include <tarnovox.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <yyjson.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <linux/sockios.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr size_t MESSAGE_MAX = 1 << 20;
// How often documents are fetched from the library: a result waits at most
// this long before it is sent.
constexpr milliseconds POLL_EVERY{20};
// A client that answers no ping for this long is taken to be gone.
constexpr seconds PEER_SILENT{10};
// Once the worker closes, a client that never completes the close handshake
// is cut off after this.
constexpr seconds CLOSE_GRACE{5};
// A client this far behind (results sent and not acknowledged, and results
// not yet sent) gets no live documents until it catches up: each is
// superseded by the next, while a document with a final result is always
// kept. Some ten seconds of results.
constexpr size_t BEHIND_BYTES = 8 * 1024;
// A client that stays behind this long does not read its results: it is
// closed with 1008, which bounds what waits for it.
constexpr seconds BEHIND_LIMIT{10};

volatile sig_atomic_t shutdown_asked = 0;

void on_shutdown_signal(int)
{
    shutdown_asked = 1;
}

struct worker {
    explicit worker(const serve_config &c) : ws(ioc), poll(ioc), idle(ioc), grace(ioc), cfg(c) {}

    net::io_context ioc;
    websocket::stream<beast::tcp_stream> ws;
    net::steady_timer poll, idle, grace;
    http::request<http::string_body> upgrade;
    beast::flat_buffer in;
    std::deque<std::string> outbox;
    bool writing = false;
    bool first_message = true;
    bool started = false;       // the stream takes audio
    tarnovox_stream *stream = nullptr;
    bool finishing = false;     // no more input is taken; closing once sent
    bool close_sent = false;
    std::chrono::steady_clock::time_point behind_since{};  // epoch: not behind
    websocket::close_reason why;
    stream_request req;
    sample_converter conv;
    const serve_config &cfg;
};

// Ends the process without stopping a stream that still runs: stopping
// decodes all the audio still waiting, work for a client that is gone. The
// process's end frees what the stream holds.
[[noreturn]] void end_process(int status)
{
    std::fflush(nullptr);
    _exit(status);
}

int socket_of(worker &w)
{
    return beast::get_lowest_layer(w.ws).socket().native_handle();
}

// Whether the client has ended its side of the connection without a close
// (it closed its socket, or was killed): the audio it sent before is not
// worth decoding, since no client is left to take the results.
bool client_gone(worker &w)
{
    pollfd p{socket_of(w), POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

enum class results { none, live_only, with_final };

results results_in(const char *doc)
{
    yyjson_doc *d = yyjson_read(doc, strlen(doc), 0);
    yyjson_val *segments = d ? yyjson_obj_get(yyjson_doc_get_root(d), "segments") : nullptr;
    results r = yyjson_is_arr(segments) && yyjson_arr_size(segments) > 0 ? results::live_only
                                                                           : results::none;
    size_t i, n;
    yyjson_val *seg;
    if (r != results::none)
        yyjson_arr_foreach(segments, i, n, seg) {
            if (yyjson_get_bool(yyjson_obj_get(seg, "final")))
                r = results::with_final;
        }
    yyjson_doc_free(d);
    return r;
}

bool behind(worker &w)
{
    int in_kernel = 0;
    if (ioctl(socket_of(w), SIOCOUTQ, &in_kernel) != 0)
        in_kernel = 0;
    size_t waiting = in_kernel > 0 ? (size_t)in_kernel : 0;
    for (const std::string &doc : w.outbox)
        waiting += doc.size();
    return waiting > BEHIND_BYTES;
}

void write_next(worker &w);

void close_when_sent(worker &w)
{
    if (!w.finishing || w.writing || !w.outbox.empty() || w.close_sent)
        return;
    w.close_sent = true;
    w.ws.async_close(w.why, [](beast::error_code) { end_process(0); });
}

void write_next(worker &w)
{
    if (w.writing)
        return;
    if (w.outbox.empty()) {
        close_when_sent(w);
        return;
    }
    w.writing = true;
    w.ws.text(true);
    w.ws.async_write(net::buffer(w.outbox.front()), [&w](beast::error_code ec, size_t) {
        w.writing = false;
        if (ec)
            end_process(0);
        w.outbox.pop_front();
        write_next(w);
    });
}

// Takes the library's document; every_one sends it even without results
// (the one read after the stop, which ends the stream for the client).
void send_document(worker &w, bool every_one)
{
    char *doc = tarnovox_stream_read(w.stream);
    if (!doc)
        return;
    results r = results_in(doc);
    if (every_one || r == results::with_final || (r == results::live_only && !behind(w)))
        w.outbox.emplace_back(doc);
    tarnovox_free_string(doc);
    write_next(w);
}

// Stops taking input, and closes with code once the stream's last document
// (when a stream ran) has gone out.
void finish(worker &w, int code, const std::string &reason)
{
    if (w.finishing)
        return;
    w.finishing = true;
    w.why = websocket::close_reason((websocket::close_code)code, reason.substr(0, 123));
    w.poll.cancel();
    w.idle.cancel();
    if (w.started) {
        if (converter_flush(&w.conv) == 0 && !w.conv.out.empty())
            tarnovox_stream_write(w.stream, w.conv.out.data(), (int32_t)w.conv.out.size());
        tarnovox_stream_stop(w.stream);
        send_document(w, true);
        w.started = false;
    }
    w.grace.expires_after(CLOSE_GRACE);
    w.grace.async_wait([](beast::error_code ec) {
        if (!ec)
            end_process(0);
    });
    write_next(w);
}

// The client has not kept up for BEHIND_LIMIT. What waits for it is
// dropped, its stream is left undone (nobody takes the results), and the
// close goes out behind the document being written. A client that reads
// again within the grace gets that close, 1008; one that never does is cut
// off.
void give_up_on_reader(worker &w)
{
    std::fprintf(stderr,
                 "tarnovox-serve: worker %d: the client has not read its results for %d s; "
                 "closing with 1008\n",
                 (int)getpid(), (int)BEHIND_LIMIT.count());
    w.finishing = true;
    w.started = false;
    w.why = websocket::close_reason(websocket::close_code::policy_error, "results not read");
    w.poll.cancel();
    w.idle.cancel();
    while (w.outbox.size() > (w.writing ? 1u : 0u))
        w.outbox.pop_back();
    w.grace.expires_after(BEHIND_LIMIT + CLOSE_GRACE);
    w.grace.async_wait([](beast::error_code ec) {
        if (!ec)
            end_process(0);
    });
    write_next(w);
}

// Keeps the time the client has been behind; true once that is too long.
bool behind_too_long(worker &w)
{
    if (!behind(w)) {
        w.behind_since = {};
        return false;
    }
    auto now = std::chrono::steady_clock::now();
    if (w.behind_since == std::chrono::steady_clock::time_point{})
        w.behind_since = now;
    return now - w.behind_since >= BEHIND_LIMIT;
}

void arm_idle(worker &w)
{
    w.idle.expires_after(seconds(w.cfg.idle_seconds));
    w.idle.async_wait([&w](beast::error_code ec) {
        if (!ec)
            finish(w, 1000, "idle");
    });
}

void poll_tick(worker &w)
{
    w.poll.expires_after(POLL_EVERY);
    w.poll.async_wait([&w](beast::error_code ec) {
        if (ec || w.finishing)
            return;
        if (shutdown_asked) {
            finish(w, 1001, "server shutting down");
            return;
        }
        if (w.started && behind_too_long(w)) {
            give_up_on_reader(w);
            return;
        }
        if (w.started)
            send_document(w, false);
        poll_tick(w);
    });
}

// Loads the model: blocks the loop for as long as that takes, while the
// client's first audio waits in the socket. A language the client names
// and the recogniser does not know is the client's mistake (1008); any
// other failure is the server's (1011).
bool start_stream(worker &w)
{
    if (converter_open(&w.conv, w.req)) {
        finish(w, 1011, "out of memory");
        return false;
    }
    tarnovox_params p = w.cfg.params;
    tarnovox_error e;
    if (!w.req.language.empty() &&
        tarnovox_params_set(&p, "language", w.req.language.c_str(), &e) != TARNOVOX_OK) {
        finish(w, 1008, e.text);
        return false;
    }
    tarnovox_model_params mp = w.cfg.model_params();
    char warning[512], why[1024];
    int code = open_stream(w.cfg.model.c_str(), &mp, &p, w.cfg.silero_asked, &w.stream, warning,
                           sizeof warning, why, sizeof why);
    if (code != TARNOVOX_OK) {
        finish(w, code == TARNOVOX_E_LANGUAGE ? 1008 : 1011, why);
        return false;
    }
    if (warning[0])
        std::fprintf(stderr, "tarnovox-serve: warning: %s\n", warning);
    w.started = true;
    return true;
}

void on_text(worker &w, const char *text, size_t len)
{
    message_verdict v = read_client_message(text, len, w.first_message && !w.started, &w.req);
    w.first_message = false;
    if (v.kind == message_kind::bad)
        finish(w, v.close_code, v.reason);
    else if (v.kind == message_kind::stop)
        finish(w, 1000, "");
    else
        start_stream(w);
}

void on_binary(worker &w, const unsigned char *bytes, size_t len)
{
    if (client_gone(w))
        end_process(0);
    w.first_message = false;
    if (!w.started && !start_stream(w))
        return;
    if (len % converter_sample_size(&w.conv)) {
        finish(w, 1007, "binary message is not whole samples");
        return;
    }
    if (converter_push(&w.conv, bytes, len)) {
        finish(w, 1011, "sample rate conversion failed");
        return;
    }
    if (!w.conv.out.empty())
        tarnovox_stream_write(w.stream, w.conv.out.data(), (int32_t)w.conv.out.size());
    // idle means without audio: an empty message is no sign of life
    if (len > 0)
        arm_idle(w);
}

void read_next(worker &w)
{
    w.ws.async_read(w.in, [&w](beast::error_code ec, size_t) {
        if (ec) {
            // the client closed, vanished or broke the framing (Beast has
            // then sent its close code already); nobody is left to read more
            end_process(0);
        }
        if (!w.finishing) {
            auto data = w.in.cdata();
            if (w.ws.got_text())
                on_text(w, (const char *)data.data(), data.size());
            else
                on_binary(w, (const unsigned char *)data.data(), data.size());
        }
        w.in.consume(w.in.size());
        read_next(w);
    });
}

void install_signals()
{
    struct sigaction sa {};
    sa.sa_handler = on_shutdown_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGCHLD, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace

void run_worker(int fd, bool ipv6, http::request<http::string_body> req, const serve_config &cfg)
{
    install_signals();
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_UNBLOCK, &all, nullptr);
    // Lives until the process ends: every handler refers to it.
    worker *w = new worker(cfg);
    beast::error_code ec;
    beast::get_lowest_layer(w->ws).socket().assign(ipv6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec)
        _exit(1);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = seconds(10);
    t.idle_timeout = PEER_SILENT;
    t.keep_alive_pings = true;
    w->ws.set_option(t);
    w->ws.set_option(websocket::stream_base::decorator([](websocket::response_type &res) {
        res.set(http::field::server, std::string("tarnovox-serve/") + tarnovox_version());
    }));
    w->ws.read_message_max(MESSAGE_MAX);
    w->upgrade = std::move(req);
    w->ws.async_accept(w->upgrade, [w](beast::error_code ec) {
        if (ec)
            end_process(0);
        arm_idle(*w);
        poll_tick(*w);
        read_next(*w);
    });
    w->ioc.run();
    end_process(0);
}
