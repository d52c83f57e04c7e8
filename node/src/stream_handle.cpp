#include "stream_handle.h"

#include "napi_util.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace {

void destroy(stream_handle *h)
{
    tarnovox_stream_destroy(h->stream);
    std::shared_ptr<env_state> env = std::move(h->env);
    delete h;
    {
        std::lock_guard<std::mutex> lock(env->mu);
        env->streams--;
    }
    env->cv.notify_all();
}

/* The thread-safe function of one poller. The poller may only call it
 * while alive is set: the finalizer clears it when Node-API closes the
 * function (its last release, or the environment's teardown), after which
 * the function's memory is gone. */
struct tsfn_link {
    std::mutex mu;
    bool alive = true;
    napi_threadsafe_function tsfn = nullptr;
};

void finalize_link(napi_env, void *data, void *)
{
    auto *holder = static_cast<std::shared_ptr<tsfn_link> *>(data);
    {
        std::lock_guard<std::mutex> lock((*holder)->mu);
        (*holder)->alive = false;
    }
    delete holder;
}

/* On the JS thread: hands one document text (null: the end) to the
 * callback. An exception the callback throws is the process's uncaught
 * exception, as one thrown by any event listener is. */
void call_js(napi_env env, napi_value callback, void *, void *data)
{
    char *text = static_cast<char *>(data);
    if (!env || !callback) {
        /* the environment is going: nobody to hand it to */
        tarnovox_free_string(text);
        return;
    }
    napi_value arg = nullptr, global = nullptr, ignored;
    if (text)
        napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, &arg);
    else
        napi_get_null(env, &arg);
    tarnovox_free_string(text);
    napi_get_global(env, &global);
    if (arg && napi_call_function(env, global, callback, 1, &arg, &ignored) != napi_ok) {
        bool pending = false;
        napi_is_exception_pending(env, &pending);
        napi_value error;
        if (pending && napi_get_and_clear_last_exception(env, &error) == napi_ok)
            napi_fatal_exception(env, error);
    }
}

/* Hands text (owned; null for the end) to the JS thread. False when the
 * function is gone, and text then freed. */
bool deliver(tsfn_link *link, char *text)
{
    std::lock_guard<std::mutex> lock(link->mu);
    napi_status status = napi_closing;
    if (link->alive)
        status = napi_call_threadsafe_function(link->tsfn, text, napi_tsfn_nonblocking);
    if (status == napi_ok)
        return true;
    if (status == napi_closing)
        link->alive = false;  /* no further call of any kind may be made */
    tarnovox_free_string(text);
    return false;
}

/* The library's document puts its result count first; a document without
 * results is not worth a trip to the JS thread. Any other beginning is
 * delivered. */
bool has_results(const char *doc)
{
    static const char EMPTY[] = "{\"count\":0,";
    return std::strncmp(doc, EMPTY, sizeof EMPTY - 1) != 0;
}

void poll_loop(stream_handle *h, std::shared_ptr<tsfn_link> link, int interval_ms)
{
    for (;;) {
        bool last;
        {
            std::unique_lock<std::mutex> lock(h->mu);
            h->cv.wait_for(lock, std::chrono::milliseconds(interval_ms),
                           [h] { return h->quit_poll || h->stop_done; });
            if (h->quit_poll)
                break;
            /* The stop returned before this read: it holds the last results. */
            last = h->stop_done;
        }
        char *doc = tarnovox_stream_read(h->stream);
        if (!doc)
            continue;  /* out of memory: the results wait for the next read */
        if (!has_results(doc) && !last)
            tarnovox_free_string(doc);
        else if (!deliver(link.get(), doc))
            break;
        if (last) {
            deliver(link.get(), nullptr);
            break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(link->mu);
        if (link->alive)
            napi_release_threadsafe_function(link->tsfn, napi_tsfn_release);
    }
    handle_release(h, false);
}

struct stop_work {
    napi_async_work work = nullptr;
    napi_deferred deferred = nullptr;
    stream_handle *h = nullptr;  /* null once the stop has let go of it */
};

void stop_execute(napi_env, void *data)
{
    stop_work *w = static_cast<stop_work *>(data);
    stream_handle *h = w->h;
    tarnovox_stream_stop(h->stream);
    {
        std::lock_guard<std::mutex> lock(h->mu);
        h->stop_done = true;
    }
    h->cv.notify_all();
    w->h = nullptr;
    handle_release(h, false);
}

void stop_complete(napi_env env, napi_status, void *data)
{
    stop_work *w = static_cast<stop_work *>(data);
    if (w->h)  /* cancelled before it ran */
        handle_release(w->h, true);
    napi_resolve_deferred(env, w->deferred, undefined_value(env));
    napi_delete_async_work(env, w->work);
    delete w;
}

}  // namespace

stream_handle *handle_new(tarnovox_stream *stream, const struct tarnovox_params &params,
                          std::shared_ptr<env_state> env)
{
    stream_handle *h = new stream_handle;
    h->stream = stream;
    h->params = params;
    h->env = std::move(env);
    std::lock_guard<std::mutex> lock(h->env->mu);
    h->env->streams++;
    return h;
}

void handle_ref(stream_handle *h)
{
    std::lock_guard<std::mutex> lock(h->mu);
    h->refs++;
}

void handle_release(stream_handle *h, bool on_js_thread)
{
    {
        std::lock_guard<std::mutex> lock(h->mu);
        if (--h->refs > 0)
            return;
    }
    /* Without the destroyer's thread the wait is better than a leak. */
    if (on_js_thread && !h->env->tearing_down && h->env->destroys.post([h] { destroy(h); }))
        return;
    destroy(h);
}

bool handle_start_poller(napi_env env, stream_handle *h, napi_value callback, int interval_ms)
{
    {
        std::lock_guard<std::mutex> lock(h->mu);
        if (h->polling)
            return true;
    }
    auto link = std::make_shared<tsfn_link>();
    auto *holder = new std::shared_ptr<tsfn_link>(link);
    napi_value name = make_string(env, "tarnovox stream results");
    if (napi_create_threadsafe_function(env, callback, nullptr, name, 0, 1, holder,
                                        finalize_link, nullptr, call_js,
                                        &link->tsfn) != napi_ok) {
        delete holder;
        throw_coded(env, TARNOVOX_E_MEMORY, "cannot make the thread-safe function of a poller");
        return false;
    }
    handle_ref(h);
    try {
        std::thread(poll_loop, h, link, interval_ms).detach();
    } catch (...) {
        napi_release_threadsafe_function(link->tsfn, napi_tsfn_abort);
        handle_release(h, true);
        throw_coded(env, TARNOVOX_E_THREAD, "cannot start the poller thread");
        return false;
    }
    std::lock_guard<std::mutex> lock(h->mu);
    h->polling = true;
    return true;
}

void handle_quit_poller(stream_handle *h)
{
    {
        std::lock_guard<std::mutex> lock(h->mu);
        h->quit_poll = true;
    }
    h->cv.notify_all();
}

napi_value handle_stop_async(napi_env env, stream_handle *h)
{
    stop_work *w = new stop_work;
    napi_value promise = nullptr;
    napi_value name = make_string(env, "tarnovox stream stop");
    if (napi_create_promise(env, &w->deferred, &promise) != napi_ok ||
        napi_create_async_work(env, nullptr, name, stop_execute, stop_complete, w,
                               &w->work) != napi_ok) {
        delete w;
        throw_coded(env, TARNOVOX_E_MEMORY, "cannot queue the stop");
        return nullptr;
    }
    handle_ref(h);
    w->h = h;
    if (napi_queue_async_work(env, w->work) != napi_ok) {
        handle_release(h, true);
        napi_delete_async_work(env, w->work);
        delete w;
        throw_coded(env, TARNOVOX_E_MEMORY, "cannot queue the stop");
        return nullptr;
    }
    return promise;
}
