// The server's event loop: accepts connections, answers plain HTTP
// requests, health and metrics, and runs the streams, as sessions on the
// shared model or in worker processes.
#ifndef TARNOVOX_SERVE_FRONT_H
#define TARNOVOX_SERVE_FRONT_H

#include "serve_config.h"

// Listens on cfg.host and cfg.port and serves streams on model until
// SIGTERM, SIGINT or SIGHUP, then lets every stream close its client and returns
// 0. Returns 1 when it cannot listen, with the reason on stderr.
int run_front(const serve_config &cfg, tarnovox_model *model);

#endif
