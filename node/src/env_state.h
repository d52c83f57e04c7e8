/* The state one JavaScript environment (the main thread or a worker
 * thread) keeps for the addon: the addon is context-aware, so each
 * environment that loads it has its own, and nothing is shared between
 * them but the library itself. */
#ifndef TARNOVOX_NODE_ENV_STATE_H
#define TARNOVOX_NODE_ENV_STATE_H

#include "destroyer.h"

#include <node_api.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

struct stream_box;

struct env_state {
    /* Guards the counters; cv tells the teardown that one went down. */
    std::mutex mu;
    std::condition_variable cv;
    int streams = 0;  /* stream handles whose destroy has not returned */
    int models = 0;   /* model objects not yet released */
    /* Set when the environment is being torn down: from then on a handle
     * let go of on the JS thread is destroyed there instead of on a thread
     * of its own, since nothing is left to run meanwhile. */
    std::atomic<bool> tearing_down{false};
    /* The JS stream objects whose handle is still held; only touched on
     * the JS thread. */
    std::set<stream_box *> boxes;
    /* Where the streams let go of on the JS thread are destroyed; declared
     * last, so that it goes first. */
    destroyer destroys;
};

/* The environment's state, shared with the handles that count in it; an
 * empty pointer when the addon was not initialised in env. */
std::shared_ptr<env_state> env_of(napi_env env);

/* Sets up env's state and the teardown that waits for its streams. */
bool env_state_init(napi_env env);

#endif
