#include "shell/main_queue.h"

#include "common/guarded_run.h"

namespace quorvelin {

void MainQueue::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void MainQueue::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopped_ || !jobs_.empty(); });
        if (stopped_) {
            jobs_.clear();
            return;
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        // A job that lets an exception out loses only itself (its call's reply, when it had not
        // yet given one, is dropped with it): the loop, and the process, go on.
        run_guarded(job, "browser mode: a call");
        job = nullptr;
        lock.lock();
    }
}

void MainQueue::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    wake_.notify_all();
}

}  // namespace quorvelin
