/* The JS side of a stream: the handle object the package's Stream class
 * holds, and the calls on it. */
#ifndef TARNOVOX_NODE_STREAM_OBJECT_H
#define TARNOVOX_NODE_STREAM_OBJECT_H

#include "env_state.h"

#include <node_api.h>

/* Adds createStream, write, read, stop, close, poll, streamSettings and
 * lastError to exports. */
bool stream_object_init(napi_env env, napi_value exports);

/* At the environment's teardown: lets go of every stream its JS objects
 * still hold. */
void streams_teardown(env_state *st);

#endif
