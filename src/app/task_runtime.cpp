#include "app/task_runtime.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "common/guarded_run.h"

namespace quorvelin {

TaskRuntime::TaskRuntime(std::size_t max_threads, ThreadStarter start_thread)
    : start_thread_(std::move(start_thread)), max_threads_(max_threads == 0 ? 1 : max_threads) {}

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

Status TaskRuntime::spawn(std::function<void()> task) {
    bool start_thread = false;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = next_id_++;
        queue_.push_back({id, std::move(task)});
        if (idle_ < queue_.size() && threads_ < max_threads_) {
            ++threads_;
            start_thread = true;
        }
    }
    if (!start_thread) {
        wake_.notify_one();
        return ok_status();
    }
    Status started = try_start_thread(start_thread_, [this] { worker_loop(); });
    if (started) return ok_status();

    std::lock_guard lock(mutex_);
    if (--threads_ == 0) all_done_.notify_all();
    // A worker that came free meanwhile may have taken the task already: then it runs.
    auto queued = std::find_if(queue_.begin(), queue_.end(), [id](const Queued& q) { return q.id == id; });
    if (queued == queue_.end()) return ok_status();
    queue_.erase(queued);
    return make_error(no_thread_text(started.error()));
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
        auto task = std::move(queue_.front().task);
        queue_.pop_front();
        lock.unlock();
        // A task lets nothing out (the dispatcher's tasks reply whatever happens); should one
        // do so all the same, it ends here rather than the process.
        run_guarded(task, "a background task");
        task = nullptr;
        lock.lock();
    }
}

}  // namespace quorvelin
