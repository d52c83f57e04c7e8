// The server's settings, fixed at start and shared by every worker.
#ifndef TARNOVOX_SERVE_CONFIG_H
#define TARNOVOX_SERVE_CONFIG_H

#include "http_rules.h"

#include <tarnovox.h>

#include <string>

// Where a stream runs: a session on the server's event loop, on the one
// model of the process (thread), or a process of its own forked from the
// server once the model is loaded (process), so that a crash stays in its
// stream.
enum class isolation_mode { thread, process };

// The shortest utterance with a live result unless --live-min-ms or the
// environment says otherwise. With 500 ms steps, 600 ms gives the first
// live result at the second step for speech that starts up to 0.4 s into
// the first (800: only if it starts at once), and never at the first step,
// where under 0.5 s of speech was decoded to the wrong words in 12 of 21
// starts (bench/results/serve/first-live.txt).
#define SERVE_LIVE_MIN_MS "600"

// The beam width of finals unless --beam or the environment says otherwise.
#define SERVE_BEAM "0"

// Streams a decode slot takes by default with the shared model: a stream
// decodes a fraction of the time it speaks, so several share a slot. A
// stream whose own decode time does not tell yet is taken to need
// 1 / STREAMS_PER_SLOT of a slot.
constexpr int STREAMS_PER_SLOT = 4;

struct serve_config {
    isolation_mode isolation = isolation_mode::thread;
    std::string host = "127.0.0.1";
    int port = 8700;
    int max_streams = 1;
    // Connections at once that are not (yet) streams: requests being read
    // or answered. Each holds a descriptor of the front process.
    int max_connections = 1;
    std::string model;          // the model file, loaded once at start
    // Every stream's settings but the client's language: the table's
    // defaults, the environment and the options, settled once at start.
    tarnovox_params params = tarnovox_default_params();
    bool silero_asked = false;  // an option asked for the Silero gate: no energy gate instead
    bool vad_model_given = false;
    std::string vad_model;      // when given: the Silero model, else the one beside the model
    int threads = 2;            // of each decode
    int decode_slots = 0;       // decodes at once on the shared model; 0: from the processors
    int stop_threads = 4;       // the pool that stops streams (thread isolation)
    int audio_threads = 1;      // the pool that converts audio and makes streams
    bool keep_logs = false;
    int idle_seconds = 30;      // a stream without audio this long is closed
    std::string web_dir;        // the page's files
    origin_policy origins;
    host_policy hosts;

    // The model as the server loads it. A worker process has its own copy
    // of the scheduler and one stream: one decode slot. Points into this
    // object.
    tarnovox_model_params model_params() const
    {
        tarnovox_model_params mp = tarnovox_model_default_params();
        mp.decode_slots = isolation == isolation_mode::process ? 1 : decode_slots;
        mp.threads_per_decode = threads;
        mp.vad_model_path = vad_model_given ? vad_model.c_str() : nullptr;
        mp.keep_logs = keep_logs;
        return mp;
    }
};

#endif
