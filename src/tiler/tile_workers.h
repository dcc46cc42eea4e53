#pragma once
// The cut's own threads for its tile work, started when the tile work begins and ended with it.
// A thread the system will not start (a thread limit, a crowded session) is one worker fewer:
// the job's own thread always works too, so the cut goes on, more slowly, and nothing is
// thrown where no one could catch it.

#include <exception>
#include <functional>
#include <memory>

#include "common/thread_start.h"

namespace quorvelin {

class TileWorkers {
public:
    // Starts up to `helpers` threads besides the calling one with `start`, stopping at the first
    // that cannot start.
    TileWorkers(unsigned helpers, const ThreadStarter& start);
    // Ends the threads and waits until none of them works any more.
    ~TileWorkers();
    TileWorkers(const TileWorkers&) = delete;
    TileWorkers& operator=(const TileWorkers&) = delete;

    // The threads that work each batch, the caller's own included: at least 1.
    unsigned count() const { return 1 + helpers_; }

    // Runs `work` once on every worker (the calling thread among them) and returns when every
    // one has returned. The first exception a worker let out is thrown again here.
    void run(const std::function<void()>& work);

    // The processors this process may run on, at least 1.
    static unsigned processors();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    unsigned helpers_ = 0;
};

}  // namespace quorvelin
