/*
 * Runs one function at the same time on the calling thread and on a set of helper threads. run
 * publishes the function under the mutex and bumps batch. Each helper wakes on a batch number it
 * has not seen, runs the function without the lock, then lowers busy and signals settled. The
 * caller runs the function too and then waits for busy to reach 0. Each helper holds its own
 * reference to Shared, and the destructor sets ending and waits until alive is 0.
 */
#include "tiler/tile_workers.h"

#include <sched.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace quorvelin {

// What the caller and its helper threads share; each helper holds it until it has ended.
struct TileWorkers::Shared {
    std::mutex mutex;
    std::condition_variable wake;     // helpers: a batch has begun, or the end
    std::condition_variable settled;  // the caller: a helper left the batch, or ended
    const std::function<void()>* work = nullptr;
    std::uint64_t batch = 0;
    unsigned busy = 0;   // helpers still in the current batch
    unsigned alive = 0;  // helpers that have not ended
    bool ending = false;
    std::exception_ptr failure;  // the first exception of the current batch

    void record(std::exception_ptr thrown) {
        std::lock_guard lock(mutex);
        if (!failure) failure = std::move(thrown);
    }
};

TileWorkers::TileWorkers(unsigned helpers, const ThreadStarter& start) : shared_(std::make_shared<Shared>()) {
    for (unsigned k = 0; k < helpers; ++k) {
        {
            std::lock_guard lock(shared_->mutex);
            // alive is raised before the thread starts, so the thread's closing decrement can
            // never come before this increment. A thread that fails to start is taken back out
            // below.
            ++shared_->alive;
        }
        Status started = try_start_thread(start, [shared = shared_] {
            std::unique_lock lock(shared->mutex);
            // batch starts at 0, so a helper first wakes for the first run (batch 1).
            std::uint64_t seen = 0;
            for (;;) {
                shared->wake.wait(lock, [&] { return shared->ending || shared->batch != seen; });
                if (shared->ending) break;
                seen = shared->batch;
                // The reference stays valid because run neither returns nor clears work until busy
                // is 0.
                const std::function<void()>& work = *shared->work;
                lock.unlock();
                try {
                    work();
                } catch (...) {
                    shared->record(std::current_exception());
                }
                lock.lock();
                if (--shared->busy == 0) shared->settled.notify_all();
            }
            --shared->alive;
            shared->settled.notify_all();
        });
        if (!started) {
            std::lock_guard lock(shared_->mutex);
            --shared_->alive;
            // helpers_ counts only the threads that started, so busy in run matches the threads
            // that will answer.
            break;
        }
        ++helpers_;
    }
}

TileWorkers::~TileWorkers() {
    std::unique_lock lock(shared_->mutex);
    shared_->ending = true;
    shared_->wake.notify_all();
    shared_->settled.wait(lock, [this] { return shared_->alive == 0; });
}

void TileWorkers::run(const std::function<void()>& work) {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->work = &work;
        // failure is cleared for each batch, so a batch rethrows only its own first exception.
        shared_->failure = nullptr;
        shared_->busy = helpers_;
        ++shared_->batch;
    }
    shared_->wake.notify_all();
    try {
        work();
    } catch (...) {
        shared_->record(std::current_exception());
    }
    std::exception_ptr failure;
    {
        std::unique_lock lock(shared_->mutex);
        shared_->settled.wait(lock, [this] { return shared_->busy == 0; });
        shared_->work = nullptr;
        failure = std::move(shared_->failure);
    }
    if (failure) std::rethrow_exception(failure);
}

unsigned TileWorkers::processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // A pid of 0 asks for the calling thread's mask. hardware_concurrency may report 0, hence the
    // fallback to 1.
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
    const unsigned machine = std::thread::hardware_concurrency();
    return machine == 0 ? 1 : machine;
}

}  // namespace quorvelin
