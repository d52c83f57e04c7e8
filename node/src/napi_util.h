/* Small helpers over Node-API: errors that carry the library's code, and
 * reading arguments. */
#ifndef TARNOVOX_NODE_NAPI_UTIL_H
#define TARNOVOX_NODE_NAPI_UTIL_H

#include <node_api.h>

#include <cstdint>
#include <string>

/* An Error with message and .code = code (a TARNOVOX_E_* value). */
napi_value coded_error(napi_env env, int code, const char *message);
void throw_coded(napi_env env, int code, const char *message);
/* A TypeError or RangeError with .code = TARNOVOX_E_ARGUMENT. */
void throw_type(napi_env env, const std::string &message);
void throw_range(napi_env env, const std::string &message);

/* Each returns false, with a TypeError or RangeError thrown, when v is not
 * of the type asked for. */
bool get_string(napi_env env, napi_value v, const char *what, std::string *out);
bool get_int32(napi_env env, napi_value v, const char *what, int32_t *out);
bool get_bool(napi_env env, napi_value v, const char *what, bool *out);
bool is_nullish(napi_env env, napi_value v);

/* Up to n arguments of the call into argv (missing ones undefined). */
bool get_args(napi_env env, napi_callback_info info, size_t n, napi_value *argv);

napi_value undefined_value(napi_env env);
napi_value make_int(napi_env env, int64_t v);
napi_value make_string(napi_env env, const char *s);

/* Adds fn as property name of target. */
bool add_function(napi_env env, napi_value target, const char *name, napi_callback fn);

/* Handle objects carry a type tag, so that a model handle is never taken
 * for a stream handle or any other wrapped object. */
extern const napi_type_tag MODEL_TAG;
extern const napi_type_tag STREAM_TAG;

/* A new object wrapping data with finalize, tagged with tag; null when
 * it could not be made (nothing is then wrapped). */
napi_value new_handle(napi_env env, const napi_type_tag *tag, void *data,
                      napi_finalize finalize);
/* The data of a handle object tagged with tag, or null with a TypeError
 * thrown naming what. */
void *handle_data(napi_env env, napi_value v, const napi_type_tag *tag, const char *what);

/* Ends the current call with a pending exception when a Node-API call did
 * not succeed (a generic one when the call left none). */
#define NAPI_TRY(env, call)                                                   \
    do {                                                                      \
        if ((call) != napi_ok) {                                              \
            bool pending_ = false;                                            \
            napi_is_exception_pending((env), &pending_);                     \
            if (!pending_)                                                    \
                napi_throw_error((env), nullptr, "Node-API call failed");     \
            return nullptr;                                                   \
        }                                                                     \
    } while (0)

#endif
