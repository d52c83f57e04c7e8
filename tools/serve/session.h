// One WebSocket session: the handshake, the client's stream on the shared
// model, the documents back to the client, and the close. Sessions run on
// an Asio event loop, any number on one; the loop only reads and writes.
// The client's audio is converted and written to its stream on the audio
// pool, where streams are also made; a stream's stop, which decodes what
// is left and can take seconds, runs on the blocking pool. Both post their
// ends back to the loop.
#ifndef TARNOVOX_SERVE_SESSION_H
#define TARNOVOX_SERVE_SESSION_H

#include "serve_config.h"
#include "serve_metrics.h"

#include <tarnovox.h>

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <functional>
#include <memory>

struct session;

struct session_place {
    boost::asio::io_context &loop;
    boost::asio::thread_pool &blocking;  // where stops run
    // Where streams are made and the clients' audio is converted and
    // written: never behind a stop, and away from the loop, whose every
    // other connection would wait meanwhile.
    boost::asio::thread_pool &audio;
    const serve_config &cfg;
    tarnovox_model *model;
    // A worker process of its own (--isolation process): a client that is
    // gone ends the process at once, without the stop's decode of the audio
    // nobody will read.
    bool own_process = false;
    // Called on the loop once the session has ended, its stream stopped
    // and destroyed, with its figures.
    std::function<void(session *, const stream_figures &)> ended;
};

// Takes the upgraded connection: answers the upgrade request and serves
// the stream, id in the log's lines of it. The session lives until ended
// has been called.
std::shared_ptr<session> session_start(session_place &place, boost::asio::ip::tcp::socket sock,
                                       boost::beast::http::request<boost::beast::http::string_body> req,
                                       uint64_t id);

// Ends the stream at once as a stop request would, with close code and
// reason (the server's shutdown: 1001).
void session_close(const std::shared_ptr<session> &s, int code, const char *reason);

// The session's figures so far.
const stream_figures &session_figures(const session &s);

// The share of a decode slot the session's stream needs: its decode time,
// with the live decodes the scheduler left out counted at their average
// cost, over the time since its audio began. unmeasured while that time is
// too short to tell (and for a session that has taken no audio yet).
double session_slot_need(const session &s, double unmeasured);

#endif
