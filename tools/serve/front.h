// The parent process: accepts connections, answers plain HTTP requests,
// forks a worker for each stream, counts and reaps the workers.
#ifndef TARNOVOX_SERVE_FRONT_H
#define TARNOVOX_SERVE_FRONT_H

#include "serve_config.h"

// Listens on cfg.host and cfg.port and serves until SIGTERM or SIGINT, then
// lets every worker close its client and returns 0. Returns 1 when it cannot
// listen, with the reason on stderr.
int run_front(const serve_config &cfg);

#endif
