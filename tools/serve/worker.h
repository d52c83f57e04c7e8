// --isolation process: one stream in a process of its own, forked from the
// server after the model loaded, so that the weights are shared copy on
// write and a crash stays in its stream.
#ifndef TARNOVOX_SERVE_WORKER_H
#define TARNOVOX_SERVE_WORKER_H

#include "serve_config.h"

#include <tarnovox.h>

#include <boost/beast/http.hpp>

#include <cstdint>

// Runs the session (the parent's stream id) on the connected socket fd with
// the upgrade request the parent read, on the inherited model, and ends the process. Its figures go
// to report_fd as whole stream_figures records, about once a second and
// once more at the end. Called in a freshly forked child; every other
// descriptor the parent had is already closed.
[[noreturn]] void run_worker(int fd, bool ipv6,
                             boost::beast::http::request<boost::beast::http::string_body> req,
                             const serve_config &cfg, tarnovox_model *model, int report_fd,
                             uint64_t id);

#endif
