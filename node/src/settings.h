/* Stream settings through the library's settings table, which alone parses
 * them: the package hands it each value as text. */
#ifndef TARNOVOX_NODE_SETTINGS_H
#define TARNOVOX_NODE_SETTINGS_H

#include <node_api.h>
#include <tarnovox.h>

/* The library's defaults with every [name, text] pair of the array pairs
 * set through tarnovox_params_set, in order. The first one refused throws
 * the library's text and code and returns false. */
bool params_from_pairs(napi_env env, napi_value pairs, struct tarnovox_params *p);

/* Every setting of p as {name: text}, in the table's order. */
napi_value params_to_object(napi_env env, const struct tarnovox_params *p);

/* Adds settingsTable (the table's entries) and version to exports. */
bool settings_init(napi_env env, napi_value exports);

#endif
