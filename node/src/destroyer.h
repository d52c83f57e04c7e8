/* The one thread an environment destroys the streams let go of on its JS
 * thread on. A destroy stops its stream, which decodes the audio still
 * waiting: it cannot run on the JS thread, and a thread of its own for
 * each would start as many threads as streams dropped at once, each with
 * a malloc arena of its own. On one thread the destroys take turns. */
#ifndef TARNOVOX_NODE_DESTROYER_H
#define TARNOVOX_NODE_DESTROYER_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class destroyer {
public:
    destroyer() = default;
    destroyer(const destroyer &) = delete;
    destroyer &operator=(const destroyer &) = delete;
    /* A destroyer not finished (an environment that was never torn down)
     * lets its thread run on rather than end the process. */
    ~destroyer();

    /* Runs job on the thread, after the jobs posted before it; starts the
     * thread at the first. False when no thread can be had or finish()
     * has begun: the caller then runs job itself. */
    bool post(std::function<void()> job);

    /* Runs the jobs still queued, then ends the thread and waits for it. */
    void finish();

private:
    void run();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool finishing_ = false;
    std::thread thread_;
};

#endif
