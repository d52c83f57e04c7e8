/* A library stream as the addon holds it: shared by the JS object, the
 * poller thread and stop calls in flight, and destroyed by whichever of
 * them lets go last, never on the JS thread while its event loop runs (a
 * destroy stops the stream, which decodes the audio still waiting). */
#ifndef TARNOVOX_NODE_STREAM_HANDLE_H
#define TARNOVOX_NODE_STREAM_HANDLE_H

#include "env_state.h"

#include <node_api.h>
#include <tarnovox.h>

#include <condition_variable>
#include <memory>
#include <mutex>

struct stream_handle {
    tarnovox_stream *stream = nullptr;
    std::shared_ptr<env_state> env;
    struct tarnovox_params params;  /* the settings it was created with */

    std::mutex mu;  /* guards the fields below */
    std::condition_variable cv;
    int refs = 1;           /* the JS object's, until close or its finalizer */
    bool polling = false;   /* a poller thread was started */
    bool quit_poll = false; /* the poller is to end without a last read */
    bool stop_done = false; /* a tarnovox_stream_stop has returned */
};

/* A handle for stream, counted in env; its one reference is the caller's. */
stream_handle *handle_new(tarnovox_stream *stream, const struct tarnovox_params &params,
                          std::shared_ptr<env_state> env);

void handle_ref(stream_handle *h);
/* Drops a reference. The last one destroys the stream: on the
 * environment's destroyer thread when on_js_thread and the environment is
 * not being torn down, else right here. */
void handle_release(stream_handle *h, bool on_js_thread);

/* Starts the poller: a thread that reads the stream's documents every
 * interval_ms (at once when a stop has returned) and hands each one that
 * holds results to callback (fn(text)) through a thread-safe function,
 * and after the stop's document fn(null). It ends then, or when quit_poll
 * is set. Throws in env and returns false on failure. */
bool handle_start_poller(napi_env env, stream_handle *h, napi_value callback, int interval_ms);

/* Asks the poller, if any, to end; the results it has not read stay for
 * read(). */
void handle_quit_poller(stream_handle *h);

/* Stops the stream on the libuv thread pool and returns a promise that
 * resolves once the stop has returned. */
napi_value handle_stop_async(napi_env env, stream_handle *h);

#endif
