/* Model handle objects: a loaded recognition model the streams are made
 * on. */
#ifndef TARNOVOX_NODE_MODEL_OBJECT_H
#define TARNOVOX_NODE_MODEL_OBJECT_H

#include <node_api.h>
#include <tarnovox.h>

/* Adds loadModel, loadModelAsync and releaseModel to exports. */
bool model_object_init(napi_env env, napi_value exports);

/* The model of a handle object, or null with an Error thrown (not a model
 * handle, or one released already). */
tarnovox_model *model_of(napi_env env, napi_value handle);

#endif
