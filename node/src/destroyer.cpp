#include "destroyer.h"

destroyer::~destroyer()
{
    if (thread_.joinable())
        thread_.detach();
}

bool destroyer::post(std::function<void()> job)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (finishing_)
        return false;
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread(&destroyer::run, this);
        } catch (...) {
            return false;
        }
    }
    try {
        jobs_.push_back(std::move(job));
    } catch (...) {
        return false;
    }
    cv_.notify_one();
    return true;
}

void destroyer::run()
{
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        cv_.wait(lock, [this] { return finishing_ || !jobs_.empty(); });
        if (jobs_.empty())
            return;  /* finishing, and nothing left */
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
    }
}

void destroyer::finish()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        finishing_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}
