/*
 * Wraps the Node-API calls for raising errors, reading arguments, making values and tying native
 * pointers to JS objects. The string, number and boolean readers and handle_data throw the JS
 * exception themselves, so a caller that gets false or null from them should just return. The
 * functions that make values or handles throw nothing of their own and return null on failure,
 * which leaves the response to the caller.
 */
#include "napi_util.h"

#include <tarnovox.h>

#include <cmath>
#include <cstring>

namespace {

// The code is set as a numeric property because napi_create_error takes only a string code. A null
// error passes through.
napi_value with_code(napi_env env, napi_value error, int code)
{
    napi_value v;
    if (error && napi_create_int32(env, code, &v) == napi_ok)
        napi_set_named_property(env, error, "code", v);
    return error;
}

}  // namespace

// Returns the error without throwing it, so the same value can be thrown or used to reject a
// promise.
napi_value coded_error(napi_env env, int code, const char *message)
{
    napi_value msg, error = nullptr;
    if (napi_create_string_utf8(env, message, NAPI_AUTO_LENGTH, &msg) != napi_ok ||
        napi_create_error(env, nullptr, msg, &error) != napi_ok)
        return nullptr;
    return with_code(env, error, code);
}

// If the error object cannot be built, a plain error without a code is thrown instead.
void throw_coded(napi_env env, int code, const char *message)
{
    napi_value error = coded_error(env, code, message);
    if (error)
        napi_throw(env, error);
    else
        napi_throw_error(env, nullptr, message);
}

// Type and range errors both carry the ARGUMENT code, so JS can test the code without looking at
// the class.
void throw_type(napi_env env, const std::string &message)
{
    napi_value msg, error = nullptr;
    if (napi_create_string_utf8(env, message.c_str(), message.size(), &msg) == napi_ok &&
        napi_create_type_error(env, nullptr, msg, &error) == napi_ok)
        napi_throw(env, with_code(env, error, TARNOVOX_E_ARGUMENT));
    else
        napi_throw_type_error(env, nullptr, message.c_str());
}

void throw_range(napi_env env, const std::string &message)
{
    napi_value msg, error = nullptr;
    if (napi_create_string_utf8(env, message.c_str(), message.size(), &msg) == napi_ok &&
        napi_create_range_error(env, nullptr, msg, &error) == napi_ok)
        napi_throw(env, with_code(env, error, TARNOVOX_E_ARGUMENT));
    else
        napi_throw_range_error(env, nullptr, message.c_str());
}

bool get_string(napi_env env, napi_value v, const char *what, std::string *out)
{
    size_t len = 0;
    // The first call only measures, in UTF-8 bytes without the terminator; it fails on anything
    // but a string, since nothing is coerced.
    if (napi_get_value_string_utf8(env, v, nullptr, 0, &len) != napi_ok) {
        throw_type(env, std::string(what) + " must be a string");
        return false;
    }
    out->assign(len, '\0');
    // The size counts the terminator: "abc" has len 3 and needs 4, or its last byte would be cut
    // off. The NUL lands on the string's own terminator.
    napi_get_value_string_utf8(env, v, &(*out)[0], len + 1, &len);
    // An "a", a NUL and a "b" give len 3, but strlen stops at 1.
    if (std::strlen(out->c_str()) != len) {
        /* C would see the text only up to the NUL. */
        throw_type(env, std::string(what) + " must not contain NUL characters");
        return false;
    }
    return true;
}

bool get_int32(napi_env env, napi_value v, const char *what, int32_t *out)
{
    // Read as a double because napi_get_value_int32 would quietly turn 1.5 into 1 and wrap large
    // values. Here 1.5, NaN and 2147483648 are all refused with a RangeError.
    double d;
    if (napi_get_value_double(env, v, &d) != napi_ok) {
        throw_type(env, std::string(what) + " must be a number");
        return false;
    }
    if (!std::isfinite(d) || d != std::floor(d) || d < INT32_MIN || d > INT32_MAX) {
        throw_range(env, std::string(what) + " must be a 32-bit integer");
        return false;
    }
    *out = (int32_t)d;
    return true;
}

bool get_bool(napi_env env, napi_value v, const char *what, bool *out)
{
    if (napi_get_value_bool(env, v, out) != napi_ok) {
        throw_type(env, std::string(what) + " must be a boolean");
        return false;
    }
    return true;
}

// Lets callers skip an optional argument and keep its default.
bool is_nullish(napi_env env, napi_value v)
{
    napi_valuetype t;
    return napi_typeof(env, v, &t) != napi_ok || t == napi_undefined || t == napi_null;
}

bool get_args(napi_env env, napi_callback_info info, size_t n, napi_value *argv)
{
    // Node-API fills missing arguments with undefined and drops extra ones, so the whole of argv
    // is set and the actual count is not needed.
    size_t argc = n;
    return napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) == napi_ok;
}

napi_value undefined_value(napi_env env)
{
    napi_value v = nullptr;
    napi_get_undefined(env, &v);
    return v;
}

// JS numbers are doubles, so values beyond 2^53 in size may lose precision.
napi_value make_int(napi_env env, int64_t v)
{
    napi_value out = nullptr;
    napi_create_int64(env, v, &out);
    return out;
}

napi_value make_string(napi_env env, const char *s)
{
    napi_value out = nullptr;
    napi_create_string_utf8(env, s ? s : "", NAPI_AUTO_LENGTH, &out);
    return out;
}

bool add_function(napi_env env, napi_value target, const char *name, napi_callback fn)
{
    napi_value f;
    return napi_create_function(env, name, NAPI_AUTO_LENGTH, fn, nullptr, &f) == napi_ok &&
           napi_set_named_property(env, target, name, f) == napi_ok;
}

// The tags share their first half and differ in the second, which keeps one kind of handle from
// passing as the other.
const napi_type_tag MODEL_TAG = {0x7461726e6f766f78ULL, 0x6d6f64656c000001ULL};
const napi_type_tag STREAM_TAG = {0x7461726e6f766f78ULL, 0x73747265616d0001ULL};

// On null the caller still owns data and must free it, as wrap_model does with its box.
napi_value new_handle(napi_env env, const napi_type_tag *tag, void *data,
                      napi_finalize finalize)
{
    napi_value obj;
    if (napi_create_object(env, &obj) != napi_ok ||
        napi_type_tag_object(env, obj, tag) != napi_ok ||
        napi_wrap(env, obj, data, finalize, nullptr, nullptr) != napi_ok)
        return nullptr;
    return obj;
}

// The tag is checked before unwrapping because callers cast the pointer blindly, and another
// addon's wrapped object would unwrap just as well. A released model still yields its box, so
// callers check that themselves.
void *handle_data(napi_env env, napi_value v, const napi_type_tag *tag, const char *what)
{
    bool tagged = false;
    void *data = nullptr;
    napi_valuetype t;
    if (napi_typeof(env, v, &t) == napi_ok && t == napi_object &&
        napi_check_object_type_tag(env, v, tag, &tagged) == napi_ok && tagged &&
        napi_unwrap(env, v, &data) == napi_ok && data)
        return data;
    throw_type(env, std::string("not a tarnovox ") + what + " handle");
    return nullptr;
}
