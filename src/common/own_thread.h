#pragma once
// A thread of one's own that its owner waits for, started through a ThreadStarter
// (thread_start.h), so that a test can refuse it as a thread limit would.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "common/result.h"
#include "common/thread_start.h"

namespace quorvelin {

class OwnThread {
public:
    OwnThread() = default;
    OwnThread(const OwnThread&) = delete;
    OwnThread& operator=(const OwnThread&) = delete;
    ~OwnThread() { join(); }

    // Starts `work` on a new thread with `start`. Fails with the system's words for why no
    // thread could start (try_start_thread); `work` is then dropped unrun.
    Status start(const ThreadStarter& start, std::function<void()> work) {
        auto latch = std::make_shared<Latch>();
        Status started = try_start_thread(start, [latch, work = std::move(work)]() mutable {
            work();
            // What the work holds is released before its owner hears of the end.
            work = nullptr;
            {
                std::lock_guard lock(latch->mutex);
                latch->ended = true;
            }
            latch->ended_cv.notify_all();
        });
        if (started) latch_ = std::move(latch);
        return started;
    }

    // Whether a thread was started and not yet waited for.
    bool joinable() const { return latch_ != nullptr; }

    // Waits until the work has returned; at once when no thread was started or it was waited
    // for already.
    void join() {
        if (!latch_) return;
        std::unique_lock lock(latch_->mutex);
        latch_->ended_cv.wait(lock, [&] { return latch_->ended; });
        lock.unlock();
        latch_.reset();
    }

private:
    // Shared with the thread, which may still hold it for a moment after its owner is gone.
    struct Latch {
        std::mutex mutex;
        std::condition_variable ended_cv;
        bool ended = false;
    };
    std::shared_ptr<Latch> latch_;
};

}  // namespace quorvelin
