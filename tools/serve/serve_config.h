// The server's settings, fixed at start and shared by every worker.
#ifndef TARNOVOX_SERVE_CONFIG_H
#define TARNOVOX_SERVE_CONFIG_H

#include "http_rules.h"

#include <tarnovox.h>

#include <string>

struct serve_config {
    std::string host = "127.0.0.1";
    int port = 8700;
    int max_streams = 1;
    // Connections at once that are not (yet) streams: requests being read
    // or answered. Each holds a descriptor of the front process.
    int max_connections = 1;
    std::string model;          // the model file every worker loads
    // Every stream's settings but the client's language: the table's
    // defaults, the environment and the options, settled once at start.
    tarnovox_params params = tarnovox_default_params();
    bool silero_asked = false;  // an option asked for the Silero gate: no energy gate instead
    bool vad_model_given = false;
    std::string vad_model;      // when given: the Silero model, else the one beside the model
    int threads = 2;            // of each stream's decodes
    bool keep_logs = false;
    int idle_seconds = 30;      // a stream without audio this long is closed
    std::string web_dir;        // the page's files
    origin_policy origins;
    host_policy hosts;

    // The model as each worker loads it: one stream a process, so one
    // decode slot. Points into this object.
    tarnovox_model_params model_params() const
    {
        tarnovox_model_params mp = tarnovox_model_default_params();
        mp.decode_slots = 1;
        mp.threads_per_decode = threads;
        mp.vad_model_path = vad_model_given ? vad_model.c_str() : nullptr;
        mp.keep_logs = keep_logs;
        return mp;
    }
};

#endif
