#pragma once
// The asynchronous task runtime of the long commands: a pool of blocking worker threads that
// grows on demand up to a limit and keeps idle threads for a while. Tasks are never joined
// at exit; they end with the process.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "common/result.h"
#include "common/thread_start.h"

namespace quorvelin {

class TaskRuntime {
public:
    // `start_thread` starts each worker thread (a test refuses some, as a thread limit does).
    explicit TaskRuntime(std::size_t max_threads = 64, ThreadStarter start_thread = start_detached_thread);
    // Waits for running tasks to finish; queued tasks still run first.
    ~TaskRuntime();
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    // Runs `task` on a worker thread. Never blocks the caller. When no worker is free for it and
    // the system cannot start another thread, fails with "无法启动后台任务：{}" and the system's
    // reason: the task is dropped unrun and the thread's place is free again.
    Status spawn(std::function<void()> task);

    // The process-wide runtime, created on first use.
    static TaskRuntime& shared();

private:
    struct Queued {
        std::uint64_t id;
        std::function<void()> task;
    };
    void worker_loop();

    const ThreadStarter start_thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Queued> queue_;
    std::uint64_t next_id_ = 0;
    std::size_t max_threads_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::condition_variable all_done_;
};

}  // namespace quorvelin
