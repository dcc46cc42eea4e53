// The cut's worker threads: a thread the system will not start is one worker fewer, and every
// worker that did start takes part in every batch.

#include "tiler/tile_workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace quorvelin {
namespace {

// Starts the first `allowed` threads, then refuses as a thread limit does; counts the asks.
struct LimitedStarter {
    unsigned allowed = 0;
    unsigned asked = 0;
    ThreadStarter starter() {
        return [this](std::function<void()> work) {
            if (asked++ >= allowed) throw std::system_error(EAGAIN, std::generic_category());
            start_detached_thread(std::move(work));
        };
    }
};

TEST(TileWorkers, ThreadsThatCannotStartLeaveFewerWorkers) {
    constexpr unsigned kHelpers = 3;
    for (const unsigned allowed : {0u, 1u, 3u}) {
        SCOPED_TRACE("threads allowed: " + std::to_string(allowed));
        LimitedStarter limited{allowed};
        TileWorkers workers(kHelpers, limited.starter());
        EXPECT_EQ(workers.count(), 1 + allowed);
        // No thread is asked for after the first refusal.
        EXPECT_EQ(limited.asked, std::min(allowed + 1, kHelpers));
        for (int batch = 0; batch < 3; ++batch) {
            // Each worker waits for all the others: the batch ends only if every one of them
            // ran it, each on a thread of its own.
            std::barrier meeting(static_cast<std::ptrdiff_t>(workers.count()));
            std::mutex mutex;
            std::multiset<std::thread::id> threads;
            workers.run([&] {
                {
                    std::lock_guard lock(mutex);
                    threads.insert(std::this_thread::get_id());
                }
                meeting.arrive_and_wait();
            });
            EXPECT_EQ(threads.size(), workers.count());
            EXPECT_EQ(std::set<std::thread::id>(threads.begin(), threads.end()).size(), workers.count());
            EXPECT_EQ(threads.count(std::this_thread::get_id()), 1u);
        }
    }
}

TEST(TileWorkers, AWorkersExceptionReachesTheCallerAndTheNextBatchRuns) {
    LimitedStarter limited{2};
    TileWorkers workers(2, limited.starter());
    ASSERT_EQ(workers.count(), 3u);
    std::atomic<int> started{0};
    EXPECT_THROW(workers.run([&] {
        if (started.fetch_add(1) == 1) throw std::runtime_error("a tile failed");
    }),
                 std::runtime_error);
    EXPECT_EQ(started.load(), 3);
    std::atomic<int> ran{0};
    workers.run([&] { ran.fetch_add(1); });
    EXPECT_EQ(ran.load(), 3);
}

}  // namespace
}  // namespace quorvelin
