#pragma once
// The asynchronous task runtime of the long commands: a pool of blocking worker threads that
// grows on demand up to a limit and keeps idle threads for a while. Tasks are never joined
// at exit; they end with the process.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace quorvelin {

class TaskRuntime {
public:
    explicit TaskRuntime(std::size_t max_threads = 64);
    // Waits for running tasks to finish; queued tasks still run first.
    ~TaskRuntime();
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    // Runs `task` on a worker thread. Never blocks the caller.
    void spawn(std::function<void()> task);

    // The process-wide runtime, created on first use.
    static TaskRuntime& shared();

private:
    void worker_loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::size_t max_threads_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::condition_variable all_done_;
};

}  // namespace quorvelin
