// A session's library calls: read is quick (a document from the results
// waiting) and runs on the loop. Write runs on the audio pool behind the
// conversion of the client's audio, and so does create (a few
// milliseconds: the stream's Silero context); stop (it decodes the rest of
// the audio, seconds at times) runs on the blocking pool. Audio that comes
// before its stream exists, or faster than it is converted, waits in the
// session's feed, and a full feed stops the reading of the connection.
#include "session.h"

#include "../common/open_stream.h"
#include "client_message.h"
#include "sample_converter.h"
#include "serve_log.h"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <yyjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <linux/sockios.h>
#include <mutex>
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

// The client's audio that may wait in the feed (for its stream to be made,
// or to be converted) before the connection is no longer read: this many
// seconds of it at the client's rate and format, and never more than one
// largest message. A client sending faster than the server converts is
// then held back by TCP, at no cost to anyone else; the one message read
// past the limit bounds a feed at twice it.
constexpr size_t WAITING_SECONDS = 4;
// Audio waits in pieces of at most this, so that a job can stop between
// any two of them: no feed holds the audio pool longer than one piece's
// conversion past its turn (JOB_BYTES).
constexpr size_t PIECE_BYTES = 64 * 1024;
constexpr size_t JOB_BYTES = 64 * 1024;
// Messages that come within this of each other share one waiting piece
// and one arrival, whatever their number: a client of tiny messages costs
// what one of large ones costs. A final's latency is then counted from
// the first of them, at most this early.
constexpr milliseconds COALESCE_WITHIN{20};
// Arrivals kept for the latency of finals: at one a COALESCE_WITHIN, over
// a minute of audio, longer than any final waits. A final that ends in
// audio older than that is counted from the oldest kept, too late.
constexpr size_t ARRIVALS_MAX = 4096;
// A binary message of less than this much of the client's audio does not
// count against --idle-seconds: it is taken, but a client that sends only
// such crumbs (one sample a message) has no speech to send. 10 ms is the
// shortest frame real senders use.
constexpr int IDLE_MIN_MESSAGE_MS = 10;
// A stream's need of a decode slot is measured once its audio has run this
// long; before, the front assumes a new stream's share.
constexpr milliseconds NEED_MEASURED_AFTER{5000};

// A part of the client's audio as it came, whole samples, and when.
struct audio_piece {
    std::vector<unsigned char> bytes;
    steady::time_point arrived;  // of its first message
};

// The way of a stream's audio from the loop to the library. The loop
// queues the client's messages; one job at a time on the audio pool (the
// loop posts the next only once the last has reported back) takes them,
// converts them and writes them to the stream.
struct audio_feed {
    std::mutex mu;
    // Under mu: shared between the loop and the job.
    std::deque<audio_piece> waiting;
    size_t waiting_bytes = 0;
    int64_t written = 0;  // 16 kHz samples the stream took
    // When the stream's audio arrived: (samples written up to and with
    // it, time), for the latency of the finals that end in it.
    std::deque<std::pair<int64_t, steady::time_point>> arrivals;
    // The job's alone, set up by the loop before the first job.
    sample_converter conv;
    tarnovox_stream *stream = nullptr;
    steady::time_point last_arrived{};
};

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
    size_t sample_size = 2;     // of the client's format, in bytes (s16le unless described)
    // The audio path. A job on the audio pool touches only the feed, and
    // hands its reference to the session back to the loop, so that a
    // session is always destroyed on the loop.
    audio_feed feed;
    bool feeding = false;       // a job of the feed is posted or runs
    bool flush_wanted = false;  // the audio has ended: the resampler's rest, then the stop
    bool release_held = false;  // released once the running job is back
    bool read_held = false;     // not read while the feed is full
    bool dropping = false;      // the rest of a message over MESSAGE_MAX is dropped
    steady::time_point audio_since{};  // the first audio's arrival; epoch: none yet
    steady::time_point stream_clock{};  // when the library's stream began its clock
    int64_t decodes = 0;        // the stream's decodes, from its documents
    stream_figures figures;
    uint64_t id = 0;            // in the log
    std::string peer;           // the client's address and port, for the log
    std::string refused;        // why the stream was refused, for its end's line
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
    int64_t decode_ms = -1, live_skips = -1, decodes = -1;
};

int64_t stat_of(yyjson_val *stats, const char *name)
{
    yyjson_val *v = yyjson_obj_get(stats, name);
    return yyjson_is_int(v) ? yyjson_get_sint(v) : -1;
}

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
    f.decode_ms = stat_of(stats, "decode_ms");
    f.live_skips = stat_of(stats, "live_skips");
    f.decodes = stat_of(stats, "decodes");
    yyjson_doc_free(d);
    return f;
}

// Notes that the stream has taken audio up to written, which arrived at
// arrived. Arrivals within COALESCE_WITHIN of the last one extend it.
// Called with the feed's lock held.
void note_arrival(audio_feed &f, steady::time_point arrived)
{
    if (!f.arrivals.empty() && arrived - f.arrivals.back().second < COALESCE_WITHIN) {
        f.arrivals.back().first = f.written;
        return;
    }
    f.arrivals.emplace_back(f.written, arrived);
    if (f.arrivals.size() > ARRIVALS_MAX)
        f.arrivals.pop_front();
}

// A final's latency: from the arrival of the audio that holds its end to
// now. Arrivals before it are no longer needed, since finals come in order.
void count_final(session &s, int64_t t1_ms, steady::time_point now)
{
    int64_t end = t1_ms * 16;
    audio_feed &f = s.feed;
    std::lock_guard<std::mutex> hold(f.mu);
    while (f.arrivals.size() > 1 && f.arrivals.front().first < end)
        f.arrivals.pop_front();
    if (!f.arrivals.empty())
        count_latency(&s.figures,
                      std::chrono::duration<double>(now - f.arrivals.front().second).count());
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

// A result's latency_ms is the library's stream time at the result less
// its end: counted from the stream's making. A stream is made on the audio
// pool, which under a crowd of new connections can take seconds after its
// first audio came (every result then read 0 ms), or a client may describe
// its audio long before it sends any (every result too late by the wait).
// The server counts from the first audio's arrival instead: shifted by the
// difference, never past the time the document was read, never below 0.
int64_t shifted_latency(int64_t library_ms, int64_t shift_ms, int64_t read_ms)
{
    int64_t v = std::min(library_ms + shift_ms, read_ms);
    return v < 0 ? 0 : v;
}

// The document with its latencies counted from the first audio (and the
// statistics of them shifted alike), or empty when it needs no change.
std::string with_latency_from_audio(const char *doc, const session &s, steady::time_point now)
{
    if (s.audio_since == steady::time_point{} || s.stream_clock == steady::time_point{})
        return "";
    int64_t shift_ms = std::chrono::duration_cast<milliseconds>(s.stream_clock - s.audio_since)
                           .count();
    if (shift_ms == 0)
        return "";
    int64_t since_audio_ms =
        std::chrono::duration_cast<milliseconds>(now - s.audio_since).count();
    yyjson_doc *d = yyjson_read(doc, strlen(doc), 0);
    yyjson_mut_doc *m = d ? yyjson_doc_mut_copy(d, nullptr) : nullptr;
    yyjson_doc_free(d);
    if (!m)
        return "";
    yyjson_mut_val *root = yyjson_mut_doc_get_root(m);
    yyjson_mut_val *segments = yyjson_mut_obj_get(root, "segments");
    size_t i, n;
    yyjson_mut_val *seg;
    yyjson_mut_arr_foreach(segments, i, n, seg) {
        yyjson_mut_val *lat = yyjson_mut_obj_get(seg, "latency_ms");
        yyjson_mut_val *t1 = yyjson_mut_obj_get(seg, "t1_ms");
        if (yyjson_mut_is_int(lat) && yyjson_mut_is_int(t1))
            yyjson_mut_set_sint(lat, shifted_latency(yyjson_mut_get_sint(lat), shift_ms,
                                                     since_audio_ms - yyjson_mut_get_sint(t1)));
    }
    yyjson_mut_val *stats = yyjson_mut_obj_get(root, "stats");
    for (const char *key : {"lat_avg_ms", "lat_max_ms"}) {
        yyjson_mut_val *v = yyjson_mut_obj_get(stats, key);
        yyjson_mut_val *samples = yyjson_mut_obj_get(stats, "lat_samples");
        if (yyjson_mut_is_int(v) && yyjson_mut_get_sint(samples) > 0)
            yyjson_mut_set_sint(v, std::max<int64_t>(0, yyjson_mut_get_sint(v) + shift_ms));
    }
    char *json = yyjson_mut_write(m, 0, nullptr);
    yyjson_mut_doc_free(m);
    std::string out = json ? json : "";
    free(json);
    return out;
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
    if (f.decodes >= 0)
        s->decodes = f.decodes;
    bool with_final = !f.final_ends_ms.empty();
    if (every_one || with_final || (f.live && !behind(*s))) {
        auto now = steady::now();
        std::string shifted = with_latency_from_audio(doc, *s, now);
        if (shifted.empty())
            s->outbox.emplace_back(doc);
        else
            s->outbox.push_back(std::move(shifted));
        for (int64_t t1 : f.final_ends_ms)
            count_final(*s, t1, now);
    }
    tarnovox_free_string(doc);
    write_next(s);
}

size_t waiting_limit(const session &s)
{
    size_t seconds_of_audio = (size_t)s.req.rate * s.sample_size * WAITING_SECONDS;
    return std::min(seconds_of_audio, MESSAGE_MAX);
}

// Puts a binary message into the feed, in pieces of at most PIECE_BYTES;
// one that comes soon after the last joins it.
void queue_audio(session &s, const unsigned char *bytes, size_t len, steady::time_point now)
{
    audio_feed &f = s.feed;
    std::lock_guard<std::mutex> hold(f.mu);
    f.waiting_bytes += len;
    while (len > 0) {
        if (f.waiting.empty() || f.waiting.back().bytes.size() >= PIECE_BYTES ||
            now - f.waiting.back().arrived >= COALESCE_WITHIN)
            f.waiting.push_back(audio_piece{{}, now});
        std::vector<unsigned char> &piece = f.waiting.back().bytes;
        // PIECE_BYTES is whole samples of either format, so every piece is too
        size_t take = std::min(len, PIECE_BYTES - piece.size());
        piece.insert(piece.end(), bytes, bytes + take);
        bytes += take;
        len -= take;
    }
}

// What waits in the feed is dropped: nobody will read its results.
void drop_waiting(session &s)
{
    audio_feed &f = s.feed;
    std::lock_guard<std::mutex> hold(f.mu);
    f.waiting.clear();
    f.waiting_bytes = 0;
}

size_t waiting_bytes(session &s)
{
    std::lock_guard<std::mutex> hold(s.feed.mu);
    return s.feed.waiting_bytes;
}

// Writes the converter's output to the stream, as audio that arrived at
// arrived. On the audio pool.
void write_converted(audio_feed &f, steady::time_point arrived)
{
    const std::vector<float> &out = f.conv.out;
    if (out.empty() || tarnovox_stream_write(f.stream, out.data(), (int32_t)out.size()) <= 0)
        return;
    std::lock_guard<std::mutex> hold(f.mu);
    f.written += (int64_t)out.size();
    note_arrival(f, arrived);
}

void fed(const session_ptr &s, bool failed, bool flushed);

// One job of the feed, on the audio pool: converts and writes what waits,
// about JOB_BYTES of it, so that the feeds of all sessions take turns.
// With last, the client's audio has ended: once nothing waits, what the
// resampler still holds follows. Reports back to the loop, which owns the
// session again from then on.
void feed_job(session_ptr s, bool last)
{
    audio_feed &f = s->feed;
    size_t done = 0;
    bool failed = false, flushed = false, empty = false;
    while (done < JOB_BYTES) {
        audio_piece piece;
        {
            std::lock_guard<std::mutex> hold(f.mu);
            empty = f.waiting.empty();
            if (empty)
                break;
            piece = std::move(f.waiting.front());
            f.waiting.pop_front();
            f.waiting_bytes -= piece.bytes.size();
        }
        if (converter_push(&f.conv, piece.bytes.data(), piece.bytes.size())) {
            failed = true;
            break;
        }
        write_converted(f, piece.arrived);
        f.last_arrived = piece.arrived;
        done += piece.bytes.size();
    }
    if (!empty && !failed) {
        std::lock_guard<std::mutex> hold(f.mu);
        empty = f.waiting.empty();
    }
    if (last && empty && !failed) {
        // the rest belongs to the last piece
        if (converter_flush(&f.conv) == 0)
            write_converted(f, f.last_arrived);
        flushed = true;
    }
    net::io_context &loop = s->place.loop;
    net::post(loop, [s = std::move(s), failed, flushed]() { fed(s, failed, flushed); });
}

// Starts the feed's next job unless one runs, or the stream is not there.
void feed_next(const session_ptr &s)
{
    if (s->feeding || s->ended || !s->stream || s->stream_stopped || s->stopping)
        return;
    if (!s->flush_wanted && waiting_bytes(*s) == 0)
        return;
    s->feeding = true;
    net::post(s->place.audio, [s, last = s->flush_wanted]() mutable {
        feed_job(std::move(s), last);
    });
}

void read_next(const session_ptr &s);

// Reads on once the feed has room (or once no more audio is taken).
void read_if_room(const session_ptr &s)
{
    if (!s->read_held || s->ended)
        return;
    if (!s->finishing && waiting_bytes(*s) >= waiting_limit(*s))
        return;
    s->read_held = false;
    read_next(s);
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

void send_last_document(const session_ptr &s)
{
    send_document(s, true);
    start_grace(s, CLOSE_GRACE);
    write_next(s);
}

void finish(const session_ptr &s, int code, const std::string &reason);
void refuse(const session_ptr &s, int close_code, int library_code, const std::string &text);

// A job of the feed is back on the loop.
void fed(const session_ptr &s, bool failed, bool flushed)
{
    s->feeding = false;
    {
        std::lock_guard<std::mutex> hold(s->feed.mu);
        s->figures.audio_samples = s->feed.written;
    }
    if (s->release_held) {
        release(s);
        return;
    }
    if (s->ended)
        return;
    if (failed) {
        drop_waiting(*s);
        refuse(s, 1011, TARNOVOX_E_MEMORY, "sample rate conversion failed");
        if (!s->flush_wanted)
            return;  // the client's stream had stopped taking audio already
    }
    if (flushed && s->flush_wanted) {
        stop_then(s, send_last_document);
        return;
    }
    feed_next(s);
    read_if_room(s);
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
    // messages are no longer taken, so reading on costs nothing; it sees
    // the client's close
    read_if_room(s);
    if (!s->started) {
        drop_waiting(*s);
        start_grace(s, CLOSE_GRACE);
        write_next(s);
        return;
    }
    // the audio that waits goes in first, then the stop (in fed)
    s->started = false;
    s->flush_wanted = true;
    feed_next(s);
}

// A refusal that the client can read: the library's code (TARNOVOX_E_*)
// and text as a document, then the close. Every refusal of a client goes
// this way but the WebSocket layer's own (a broken frame, text that is
// not UTF-8), which closes at once.
void refuse(const session_ptr &s, int close_code, int library_code, const std::string &text)
{
    if (!s->finishing && !s->ended) {
        s->refused = text;
        log_event("stream_refused", {{"stream", std::to_string(s->id)},
                                     {"peer", s->peer},
                                     {"code", std::to_string(close_code)},
                                     {"reason", text}});
    }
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
    drop_waiting(*s);
    read_if_room(s);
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
                 const std::string &why, steady::time_point clock);

// Makes the client's stream on the model, on the audio pool: the server's
// settings with the client's on top. A setting or language the client
// names and the library refuses is the client's mistake (1008); any other
// failure is the server's (1011). Returns false when the session is
// closing instead.
bool start_stream(const session_ptr &s)
{
    s->sample_size = sample_size_of(s->req.format);
    if (converter_open(&s->feed.conv, s->req)) {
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
    net::post(s->place.audio, [s, p]() mutable {
        tarnovox_model_params mp = s->place.cfg.model_params();
        char warning[512], why[1024];
        tarnovox_stream *stream = nullptr;
        // the server's gate was settled at start: no second fallback here
        int code = open_stream_on(s->place.model, &mp, &p, 1, &stream, warning, sizeof warning,
                                  why, sizeof why);
        // the library's clock starts as the making ends
        steady::time_point clock = steady::now();
        std::string reason = code == TARNOVOX_OK ? "" : why;
        net::io_context &loop = s->place.loop;
        net::post(loop, [s = std::move(s), stream, code, reason, clock]() {
            stream_made(s, stream, code, reason, clock);
        });
    });
    return true;
}

void stream_made(const session_ptr &s, tarnovox_stream *stream, int code, const std::string &why,
                 steady::time_point clock)
{
    s->creating = false;
    if (s->ended) {
        // nobody is left for it: it has taken no audio, so it stops at once
        if (stream && !s->place.own_process)
            net::post(s->place.blocking, [stream]() { tarnovox_stream_destroy(stream); });
        return;
    }
    if (code != TARNOVOX_OK) {
        drop_waiting(*s);
        refuse(s, code == TARNOVOX_E_LANGUAGE ? 1008 : 1011, code, why);
        return;
    }
    s->stream = stream;
    s->stream_clock = clock;
    s->feed.stream = stream;  // before the first job, which the post orders after it
    s->started = true;
    feed_next(s);  // the audio that came meanwhile
    if (s->finish_held)
        finish(s, s->held_code, s->held_reason);
}

void on_text(const session_ptr &s, const char *text, size_t len)
{
    bool first = s->first_message && !s->started && !s->creating;
    message_verdict v = read_client_message(text, len, first, &s->req);
    s->first_message = false;
    if (v.kind == message_kind::bad) {
        // the client's own mistake: an argument, unless the table said more
        refuse(s, v.close_code, v.library_code != TARNOVOX_OK ? v.library_code
                                                               : TARNOVOX_E_ARGUMENT,
               v.reason);
    } else if (v.kind == message_kind::stop) {
        // The last document is the stream's: a stop before any audio or
        // description makes the stream first, so that every stop gets one.
        if (!s->started && !s->creating && !start_stream(s))
            return;
        finish(s, 1000, "");
    } else {
        start_stream(s);
    }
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
    if (len % s->sample_size) {
        refuse(s, 1007, TARNOVOX_E_ARGUMENT, "binary message is not whole samples");
        return;
    }
    if (len == 0)
        return;
    auto now = steady::now();
    if (s->audio_since == steady::time_point{})
        s->audio_since = now;
    queue_audio(*s, bytes, len, now);
    feed_next(s);
    // Idle means without audio worth the name: an empty message, or a
    // crumb of one sample, is no sign of speech to come.
    if (len / s->sample_size * 1000 >= (size_t)s->req.rate * IDLE_MIN_MESSAGE_MS)
        arm_idle(s);
}

// The close code of a read that failed: Beast has sent its own close for a
// frame it refused (the same code it sent), the client's close gives its
// code (1005 for one without), and anything else broke the connection.
int close_code_of(const session &s, const beast::error_code &ec)
{
    if (s.close_sent)
        return s.why.code;
    if (ec == websocket::error::closed)
        return s.ws.reason().code ? (int)s.ws.reason().code : (int)websocket::close_code::no_status;
    if (ec == websocket::error::message_too_big)
        return websocket::close_code::too_big;
    if (ec == websocket::error::bad_frame_payload)
        return websocket::close_code::bad_payload;
    if (ec == websocket::condition::protocol_violation)
        return websocket::close_code::protocol_error;
    return CLOSE_BROKEN;
}

// Reads the next message a part at a time, so that one over MESSAGE_MAX
// is refused as any other refusal is, its error message before the close,
// and never held whole: the rest of it is read and dropped.
void read_next(const session_ptr &s)
{
    size_t room = MESSAGE_MAX + 1 - std::min(s->in.size(), MESSAGE_MAX);
    s->ws.async_read_some(s->in, room, [s](beast::error_code ec, size_t) {
        if (s->ended)
            return;
        if (ec) {
            // the client closed, vanished or broke the framing (Beast has
            // then sent its close code already); nobody is left to read more
            end_session(s, close_code_of(*s, ec));
            return;
        }
        if (!s->ws.is_message_done()) {
            if (s->in.size() > MESSAGE_MAX || s->dropping) {
                if (!s->finishing)
                    refuse(s, websocket::close_code::too_big, TARNOVOX_E_ARGUMENT,
                           "message over 1 MiB");
                s->dropping = true;
                s->in.consume(s->in.size());
            }
            read_next(s);
            return;
        }
        if (s->dropping) {
            s->dropping = false;
            s->in.consume(s->in.size());
        }
        if (!s->finishing) {
            auto data = s->in.cdata();
            if (s->ws.got_text())
                on_text(s, (const char *)data.data(), data.size());
            else
                on_binary(s, (const unsigned char *)data.data(), data.size());
        }
        s->in.consume(s->in.size());
        if (s->ended)
            return;
        // A full feed: the next message stays in the socket, and TCP holds
        // the client back, until a job has made room (read_if_room).
        if (!s->finishing && waiting_bytes(*s) >= waiting_limit(*s)) {
            s->read_held = true;
            return;
        }
        read_next(s);
    });
}

// The stream is destroyed once its stop is back and no job of the feed
// runs, since destroy may overlap no other call on it.
void release(const session_ptr &s)
{
    if (s->feeding) {
        s->release_held = true;
        return;
    }
    s->release_held = false;
    tarnovox_stream_destroy(s->stream);  // stopped: nothing left to wait for
    s->stream = nullptr;
    s->feed.stream = nullptr;
    beast::error_code ignored;
    beast::get_lowest_layer(s->ws).socket().close(ignored);
    s->place.ended(s.get(), s->figures);
}

// Once: the session is over. A stream that still runs is stopped on the
// pool first (its decode thread must end before it is destroyed), except
// in a process of its own, whose end frees the stream. The audio still
// waiting is dropped.
void end_session(const session_ptr &s, int code)
{
    if (s->ended)
        return;
    s->ended = true;
    s->figures.close_code = code;
    if (s->accepted) {
        // the reason of the close the server sent, else the client's
        std::string reason = s->close_sent || s->finishing ? std::string(s->why.reason.c_str())
                                                           : std::string(s->ws.reason().reason.c_str());
        char audio_s[32];
        std::snprintf(audio_s, sizeof audio_s, "%.2f", s->figures.audio_samples / 16000.0);
        log_event("stream_end", {{"stream", std::to_string(s->id)},
                                 {"peer", s->peer},
                                 {"code", std::to_string(code)},
                                 {"reason", reason},
                                 {"audio_s", audio_s},
                                 {"finals", std::to_string(s->figures.finals)},
                                 {"decode_ms", std::to_string(s->figures.decode_ms)}});
    }
    s->poll.cancel();
    s->idle.cancel();
    s->grace.cancel();
    drop_waiting(*s);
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
                                       http::request<http::string_body> req, uint64_t id)
{
    beast::error_code ec;
    tcp::endpoint peer = sock.remote_endpoint(ec);
    auto s = std::make_shared<session>(place, std::move(sock));
    s->id = id;
    if (!ec) {
        net::ip::address a = peer.address();
        if (a.is_v6() && a.to_v6().is_v4_mapped())
            a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
        s->peer = (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" +
                  std::to_string(peer.port());
    }
    websocket::stream_base::timeout t{};
    t.handshake_timeout = seconds(10);
    t.idle_timeout = PEER_SILENT;
    t.keep_alive_pings = true;
    s->ws.set_option(t);
    s->ws.set_option(websocket::stream_base::decorator([](websocket::response_type &res) {
        res.set(http::field::server, std::string("tarnovox-serve/") + tarnovox_version());
    }));
    // read_next bounds a message itself
    s->ws.read_message_max(0);
    s->upgrade = std::move(req);
    s->ws.async_accept(s->upgrade, [s](beast::error_code ec) {
        if (ec) {
            end_session(s, CLOSE_BROKEN);
            return;
        }
        s->accepted = true;
        log_event("stream_open", {{"stream", std::to_string(s->id)}, {"peer", s->peer}});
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

double session_slot_need(const session &s, double unmeasured)
{
    if (s.audio_since == steady::time_point{})
        return unmeasured;
    auto ran = steady::now() - s.audio_since;
    if (ran < NEED_MEASURED_AFTER)
        return unmeasured;
    double decode_ms = (double)s.figures.decode_ms;
    // a live decode left out would have cost what the others did
    if (s.decodes > 0)
        decode_ms += (double)s.figures.live_skips * decode_ms / (double)s.decodes;
    return decode_ms / std::chrono::duration<double, std::milli>(ran).count();
}
