// What GET /v1/info tells a client before it streams: the model the server
// runs, whether it hears English only, the languages it hears, whether it
// translates, the gate in use, and the defaults of what a client may send.
#ifndef TARNOVOX_SERVE_SERVER_INFO_H
#define TARNOVOX_SERVE_SERVER_INFO_H

#include "serve_config.h"

#include <tarnovox.h>

#include <string>
#include <vector>

#define INFO_PATH "/v1/info"

// The language codes the library's settings take, each once, in order:
// the codes a multilingual model hears.
std::vector<std::string> known_languages();

// Whether streams on model can only be English: a stream asked for another
// language is refused.
bool model_english_only(tarnovox_model *model);

// The document, as one line of JSON: {"model", "english_only",
// "languages", "translate", "gate", "defaults"}. Makes and ends one stream
// on model (nothing is decoded), so it is made once and kept.
std::string server_info_json(const serve_config &cfg, tarnovox_model *model);

#endif
