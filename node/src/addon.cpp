/* The addon's entry point. Context-aware: every environment that loads it
 * (the main thread, each worker thread) gets its own state and its own
 * exports, so a worker holds streams of its own. */
#include "audio_file.h"
#include "env_state.h"
#include "malloc_policy.h"
#include "model_object.h"
#include "napi_util.h"
#include "settings.h"
#include "stream_object.h"

#include <tarnovox.h>

namespace {

napi_value init(napi_env env, napi_value exports)
{
    malloc_policy_apply();
    if (!env_state_init(env) || !model_object_init(env, exports) ||
        !stream_object_init(env, exports) || !settings_init(env, exports) ||
        !audio_file_init(env, exports)) {
        bool pending = false;
        napi_is_exception_pending(env, &pending);
        if (!pending)
            napi_throw_error(env, nullptr, "tarnovox: the addon could not be initialised");
        return nullptr;
    }
    static const struct { const char *name; int value; } CODES[] = {
        {"OK", TARNOVOX_OK},           {"ARGUMENT", TARNOVOX_E_ARGUMENT},
        {"MODEL", TARNOVOX_E_MODEL},   {"LANGUAGE", TARNOVOX_E_LANGUAGE},
        {"VAD", TARNOVOX_E_VAD},       {"MEMORY", TARNOVOX_E_MEMORY},
        {"THREAD", TARNOVOX_E_THREAD}, {"STOPPED", TARNOVOX_E_STOPPED},
    };
    napi_value codes;
    if (napi_create_object(env, &codes) != napi_ok)
        return nullptr;
    for (const auto &c : CODES)
        napi_set_named_property(env, codes, c.name, make_int(env, c.value));
    napi_set_named_property(env, exports, "codes", codes);
    return exports;
}

}  // namespace

NAPI_MODULE_INIT()
{
    return init(env, exports);
}
