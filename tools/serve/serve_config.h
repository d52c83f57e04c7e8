// The server's settings, fixed at start and shared by every worker.
#ifndef TARNOVOX_SERVE_CONFIG_H
#define TARNOVOX_SERVE_CONFIG_H

#include "http_rules.h"

#include <string>

struct serve_config {
    std::string host = "127.0.0.1";
    int port = 8700;
    int max_streams = 1;
    std::string model;          // the model file every worker loads
    int step_ms = 0;            // 0: the library's default
    int length_ms = 0;
    int idle_seconds = 30;      // a stream without audio this long is closed
    std::string web_dir;        // the page's files
    origin_policy origins;
};

#endif
