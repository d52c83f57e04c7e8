// One WebSocket session: the handshake, the client's stream on the shared
// model, the documents back to the client, and the close. Sessions run on
// an Asio event loop, any number on one; the library calls that can take
// long (a stream's stop, which decodes what is left) run on a thread pool
// and post their end back to the loop.
#ifndef TARNOVOX_SERVE_SESSION_H
#define TARNOVOX_SERVE_SESSION_H

#include "serve_config.h"
#include "serve_metrics.h"

#include <tarnovox.h>

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>

#include <functional>
#include <memory>

struct session;

struct session_place {
    boost::asio::io_context &loop;
    boost::asio::thread_pool &blocking;  // where stops run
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
// the stream. The session lives until ended has been called.
std::shared_ptr<session> session_start(session_place &place, boost::asio::ip::tcp::socket sock,
                                       boost::beast::http::request<boost::beast::http::string_body> req);

// Ends the stream at once as a stop request would, with close code and
// reason (the server's shutdown: 1001).
void session_close(const std::shared_ptr<session> &s, int code, const char *reason);

// The session's figures so far.
const stream_figures &session_figures(const session &s);

#endif
