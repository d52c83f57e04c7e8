/*
 * Moves stream settings between JavaScript and the library's parameter struct, always as text for
 * the values themselves. On the way in, name and text pairs are applied one at a time over the
 * defaults; on the way out, the library's table is walked by index and each setting is read back
 * by name. The same table is also exported as an array of descriptions, so no setting is named in
 * this code.
 */
#include "settings.h"

#include "napi_util.h"

#include <cstring>
#include <string>

bool params_from_pairs(napi_env env, napi_value pairs, struct tarnovox_params *p)
{
    *p = tarnovox_default_params();
    bool is_array = false;
    if (napi_is_array(env, pairs, &is_array) != napi_ok || !is_array) {
        throw_type(env, "settings must be an array of [name, text] pairs");
        return false;
    }
    uint32_t n = 0;
    napi_get_array_length(env, pairs, &n);
    for (uint32_t i = 0; i < n; i++) {
        napi_value pair, name_v, value_v;
        std::string name, value;
        // The order matters: the name is read before the value because the error message for a bad
        // value contains it.
        if (napi_get_element(env, pairs, i, &pair) != napi_ok ||
            napi_get_element(env, pair, 0, &name_v) != napi_ok ||
            napi_get_element(env, pair, 1, &value_v) != napi_ok ||
            !get_string(env, name_v, "a setting's name", &name) ||
            !get_string(env, value_v, ("setting " + name).c_str(), &value))
            return false;
        struct tarnovox_error err;
        int rc = tarnovox_params_set(p, name.c_str(), value.c_str(), &err);
        // Pairs before the refused one are already in *p, so a caller must not use *p after false.
        if (rc != TARNOVOX_OK) {
            throw_coded(env, rc, err.text);
            return false;
        }
    }
    return true;
}

napi_value params_to_object(napi_env env, const struct tarnovox_params *p)
{
    napi_value out;
    if (napi_create_object(env, &out) != napi_ok)
        return nullptr;
    int32_t n = tarnovox_params_count();
    for (int32_t i = 0; i < n; i++) {
        const struct tarnovox_setting_info *s = tarnovox_params_info(i);
        if (!s)
            continue;
        // a text as long as the table allows (a prompt: 1000 bytes)
        std::string text(s->type && !strcmp(s->type, "text") && s->max > 511 ? (size_t)s->max + 1
                                                                              : 512,
                         '\0');
        // A setting that cannot be read back is left out of the object, and no error is raised for
        // it.
        if (tarnovox_params_get(p, s->name, &text[0], (int32_t)text.size(), nullptr) ==
            TARNOVOX_OK)
            napi_set_named_property(env, out, s->name, make_string(env, text.c_str()));
    }
    return out;
}

namespace {

napi_value settings_table(napi_env env, napi_callback_info)
{
    napi_value out;
    NAPI_TRY(env, napi_create_array(env, &out));
    int32_t n = tarnovox_params_count();
    // Counts entries stored, not indexes visited, so a skipped index leaves no hole in the array.
    uint32_t k = 0;
    for (int32_t i = 0; i < n; i++) {
        const struct tarnovox_setting_info *s = tarnovox_params_info(i);
        if (!s)
            continue;
        napi_value e, min, max;
        NAPI_TRY(env, napi_create_object(env, &e));
        napi_create_double(env, s->min, &min);
        napi_create_double(env, s->max, &max);
        napi_set_named_property(env, e, "name", make_string(env, s->name));
        napi_set_named_property(env, e, "type", make_string(env, s->type));
        napi_set_named_property(env, e, "min", min);
        napi_set_named_property(env, e, "max", max);
        napi_set_named_property(env, e, "defaultValue", make_string(env, s->default_value));
        napi_set_named_property(env, e, "help", make_string(env, s->help));
        napi_set_element(env, out, k++, e);
    }
    return out;
}

napi_value version(napi_env env, napi_callback_info)
{
    return make_string(env, tarnovox_version());
}

}  // namespace

bool settings_init(napi_env env, napi_value exports)
{
    return add_function(env, exports, "settingsTable", settings_table) &&
           add_function(env, exports, "version", version);
}
