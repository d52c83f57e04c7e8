/* The seven calls' default stream, for tests: makes st the default stream
 * (null: none) and returns the one it replaces, which the caller then
 * owns. */
#ifndef TARNOVOX_DEFAULT_STREAM_H
#define TARNOVOX_DEFAULT_STREAM_H

#include "tarnovox.h"

tarnovox_stream *default_stream_swap(tarnovox_stream *st);

#endif
