/* Model handles. The library counts references: every stream holds the
 * model on its own, so a model object may be released or collected while
 * its streams run, and a release never waits for anything but freeing the
 * weights when it is the last. */
#include "model_object.h"

#include "env_state.h"
#include "napi_util.h"

#include <sys/stat.h>

#include <memory>
#include <string>

namespace {

struct model_box {
    tarnovox_model *model = nullptr;  /* null once released */
    std::shared_ptr<env_state> env;
    int64_t external = 0;             /* bytes told to the engine while model is held */
};

void release(napi_env env, model_box *box)
{
    if (!box->model)
        return;
    tarnovox_model_release(box->model);
    box->model = nullptr;
    if (box->external) {
        int64_t ignored;
        napi_adjust_external_memory(env, -box->external, &ignored);
        box->external = 0;
    }
    std::lock_guard<std::mutex> lock(box->env->mu);
    box->env->models--;
}

void finalize_box(napi_env env, void *data, void *)
{
    model_box *box = static_cast<model_box *>(data);
    release(env, box);
    delete box;
}

/* The size of the model file the library loaded for name, which its
 * weights take in memory; 0 when it cannot be told. Told to the engine,
 * whose collections otherwise weigh a model dropped without close() by
 * its small object alone. */
int64_t weights_bytes(const std::string &name)
{
    char file[4096];
    struct stat sb;
    if (tarnovox_model_find(name.c_str(), file, sizeof file, nullptr) != TARNOVOX_OK ||
        stat(file, &sb) != 0)
        return 0;
    return (int64_t)sb.st_size;
}

/* What a load is made from, read on the JS thread. */
struct load_request {
    std::string path;
    bool has_vad = false;
    std::string vad;
    struct tarnovox_model_params mp;
    /* the load's outcome */
    tarnovox_model *model = nullptr;
    struct tarnovox_error err;
    /* for the asynchronous load */
    napi_async_work work = nullptr;
    napi_deferred deferred = nullptr;
};

/* (path, vadModel, decodeSlots, threadsPerDecode, keepLogs); vadModel
 * undefined or null takes the library's default, "" none. */
bool read_request(napi_env env, napi_callback_info info, load_request *r)
{
    napi_value argv[5];
    if (!get_args(env, info, 5, argv)) {
        throw_type(env, "bad arguments");
        return false;
    }
    if (!get_string(env, argv[0], "path", &r->path))
        return false;
    r->mp = tarnovox_model_default_params();
    if (!is_nullish(env, argv[1])) {
        if (!get_string(env, argv[1], "vadModel", &r->vad))
            return false;
        r->has_vad = true;
    }
    bool keep_logs = false;
    if ((!is_nullish(env, argv[2]) && !get_int32(env, argv[2], "decodeSlots", &r->mp.decode_slots)) ||
        (!is_nullish(env, argv[3]) &&
         !get_int32(env, argv[3], "threadsPerDecode", &r->mp.threads_per_decode)) ||
        (!is_nullish(env, argv[4]) && !get_bool(env, argv[4], "keepLogs", &keep_logs)))
        return false;
    r->mp.keep_logs = keep_logs ? 1 : 0;
    return true;
}

void run_load(load_request *r)
{
    r->mp.vad_model_path = r->has_vad ? r->vad.c_str() : nullptr;
    r->model = tarnovox_model_load(r->path.c_str(), &r->mp, &r->err);
}

/* The handle object of a loaded model, or null with an error value in
 * *error. */
napi_value wrap_model(napi_env env, load_request *r, napi_value *error)
{
    if (!r->model) {
        *error = coded_error(env, r->err.code,
                             r->err.text[0] ? r->err.text : "the model could not be loaded");
        return nullptr;
    }
    model_box *box = new model_box;
    box->model = r->model;
    box->env = env_of(env);
    {
        std::lock_guard<std::mutex> lock(box->env->mu);
        box->env->models++;
    }
    napi_value obj = new_handle(env, &MODEL_TAG, box, finalize_box);
    if (!obj) {
        release(env, box);
        delete box;
        *error = coded_error(env, TARNOVOX_E_MEMORY, "out of memory");
        return nullptr;
    }
    int64_t bytes = weights_bytes(r->path), ignored;
    if (bytes > 0 && napi_adjust_external_memory(env, bytes, &ignored) == napi_ok)
        box->external = bytes;
    return obj;
}

/* loadModel(...) -> handle; blocks while the model loads. */
napi_value load_model(napi_env env, napi_callback_info info)
{
    load_request r;
    if (!read_request(env, info, &r))
        return nullptr;
    run_load(&r);
    napi_value error = nullptr;
    napi_value obj = wrap_model(env, &r, &error);
    if (!obj && error)
        napi_throw(env, error);
    return obj;
}

void load_execute(napi_env, void *data)
{
    run_load(static_cast<load_request *>(data));
}

void load_complete(napi_env env, napi_status, void *data)
{
    load_request *r = static_cast<load_request *>(data);
    napi_value error = nullptr;
    napi_value obj = wrap_model(env, r, &error);
    if (obj)
        napi_resolve_deferred(env, r->deferred, obj);
    else
        napi_reject_deferred(env, r->deferred, error ? error : undefined_value(env));
    napi_delete_async_work(env, r->work);
    delete r;
}

/* loadModelAsync(...) -> Promise<handle>; the load runs on the libuv
 * thread pool. */
napi_value load_model_async(napi_env env, napi_callback_info info)
{
    load_request *r = new load_request;
    if (!read_request(env, info, r)) {
        delete r;
        return nullptr;
    }
    napi_value promise = nullptr;
    if (napi_create_promise(env, &r->deferred, &promise) != napi_ok ||
        napi_create_async_work(env, nullptr, make_string(env, "tarnovox model load"), load_execute,
                               load_complete, r, &r->work) != napi_ok ||
        napi_queue_async_work(env, r->work) != napi_ok) {
        delete r;
        throw_coded(env, TARNOVOX_E_MEMORY, "cannot queue the model load");
        return nullptr;
    }
    return promise;
}

napi_value release_model(napi_env env, napi_callback_info info)
{
    napi_value argv[1];
    if (!get_args(env, info, 1, argv))
        return nullptr;
    void *data = handle_data(env, argv[0], &MODEL_TAG, "model");
    if (!data)
        return nullptr;
    release(env, static_cast<model_box *>(data));
    return undefined_value(env);
}

/* modelTool(): the tarnovox-models that fetches for this library
 * (tarnovox_model_tool), as every host finds it. */
napi_value model_tool(napi_env env, napi_callback_info)
{
    char path[4096];
    tarnovox_model_tool(path, sizeof path);
    return make_string(env, path);
}

/* modelName(name): the name tarnovox-models fetches, in its own spelling
 * (tarnovox_model_name); throws the library's error, with the names meant,
 * for any other. */
napi_value model_name(napi_env env, napi_callback_info info)
{
    napi_value argv[1];
    std::string name;
    if (!get_args(env, info, 1, argv) || !get_string(env, argv[0], "name", &name))
        return nullptr;
    char out[128];
    tarnovox_error e{};
    if (tarnovox_model_name(name.c_str(), out, sizeof out, &e) != TARNOVOX_OK) {
        throw_coded(env, e.code, e.text);
        return nullptr;
    }
    return make_string(env, out);
}

}  // namespace

tarnovox_model *model_of(napi_env env, napi_value handle)
{
    void *data = handle_data(env, handle, &MODEL_TAG, "model");
    if (!data)
        return nullptr;
    model_box *box = static_cast<model_box *>(data);
    if (!box->model)
        throw_coded(env, TARNOVOX_E_ARGUMENT, "the model is closed");
    return box->model;
}

bool model_object_init(napi_env env, napi_value exports)
{
    return add_function(env, exports, "loadModel", load_model) &&
           add_function(env, exports, "loadModelAsync", load_model_async) &&
           add_function(env, exports, "releaseModel", release_model) &&
           add_function(env, exports, "modelTool", model_tool) &&
           add_function(env, exports, "modelName", model_name);
}
