// One WebSocket session in a process of its own: the handshake, the stream
// in the library, the documents back to the client, and the close.
#ifndef TARNOVOX_SERVE_WORKER_H
#define TARNOVOX_SERVE_WORKER_H

#include "serve_config.h"

#include <boost/beast/http.hpp>

// Runs the session on the connected socket fd with the upgrade request the
// parent read, and ends the process. Called in a freshly forked child; every
// other descriptor the parent had is already closed.
[[noreturn]] void run_worker(int fd, bool ipv6,
                             boost::beast::http::request<boost::beast::http::string_body> req,
                             const serve_config &cfg);

#endif
