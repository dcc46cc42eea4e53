#include "app/task_runtime.h"

#include <chrono>
#include <thread>

namespace quorvelin {

TaskRuntime::TaskRuntime(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

TaskRuntime::~TaskRuntime() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    all_done_.wait(lock, [this] { return threads_ == 0; });
}

TaskRuntime& TaskRuntime::shared() {
    // Leaked on purpose: worker threads may still run while static objects are destroyed.
    static TaskRuntime* runtime = new TaskRuntime();
    return *runtime;
}

void TaskRuntime::spawn(std::function<void()> task) {
    bool start_thread = false;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
        if (idle_ < queue_.size() && threads_ < max_threads_) {
            ++threads_;
            start_thread = true;
        }
    }
    if (start_thread) {
        std::thread([this] { worker_loop(); }).detach();
    } else {
        wake_.notify_one();
    }
}

void TaskRuntime::worker_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            ++idle_;
            const bool woke =
                wake_.wait_for(lock, std::chrono::seconds(10), [this] { return !queue_.empty() || stopping_; });
            --idle_;
            if (!woke || queue_.empty()) {
                --threads_;
                if (threads_ == 0) all_done_.notify_all();
                return;
            }
        }
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
    }
}

}  // namespace quorvelin
