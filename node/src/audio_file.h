/* Reading a whole audio file as 16 kHz mono float samples: decoding is
 * libsndfile's (WAV, FLAC, OGG and the rest it reads), rate conversion
 * libsamplerate's, as tarnovox-stream reads its files. */
#ifndef TARNOVOX_NODE_AUDIO_FILE_H
#define TARNOVOX_NODE_AUDIO_FILE_H

#include <node_api.h>

/* Adds readAudio(path) -> Promise<Float32Array> to exports; the file is
 * read and converted on the libuv thread pool. */
bool audio_file_init(napi_env env, napi_value exports);

#endif
