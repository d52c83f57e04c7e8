/* Per-environment state and its teardown. A worker thread that ends, or a
 * main thread whose event loop has run dry, tears its environment down: the
 * streams its objects still hold are let go of then and each one's destroy
 * (a stop that decodes the audio still waiting) is waited for, so that no
 * decode thread outlives the environment that fed it. */
#include "env_state.h"

#include "stream_object.h"

namespace {

struct instance {
    std::shared_ptr<env_state> state;
};

void finalize_instance(napi_env, void *data, void *)
{
    delete static_cast<instance *>(data);
}

void teardown(void *arg)
{
    env_state *st = static_cast<env_state *>(arg);
    st->tearing_down = true;
    streams_teardown(st);
    {
        std::unique_lock<std::mutex> lock(st->mu);
        st->cv.wait(lock, [st] { return st->streams == 0; });
    }
    st->destroys.finish();
}

}  // namespace

std::shared_ptr<env_state> env_of(napi_env env)
{
    void *data = nullptr;
    if (napi_get_instance_data(env, &data) != napi_ok || !data)
        return nullptr;
    return static_cast<instance *>(data)->state;
}

bool env_state_init(napi_env env)
{
    instance *inst = new instance;
    inst->state = std::make_shared<env_state>();
    if (napi_set_instance_data(env, inst, finalize_instance, nullptr) != napi_ok) {
        delete inst;
        return false;
    }
    /* The hook's state outlives the hook: the instance holds it until its
     * own finalizer, which comes after the cleanup hooks. */
    return napi_add_env_cleanup_hook(env, teardown, inst->state.get()) == napi_ok;
}
