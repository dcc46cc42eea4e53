#pragma once
// The browser mode's main thread: jobs posted from connection threads run one at a time, in
// the order posted, on the thread that calls run().

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace quorvelin {

class MainQueue {
public:
    // Any thread.
    void post(std::function<void()> job);
    // Runs jobs until stop(); jobs posted after stop() are dropped. An exception that a job lets
    // out ends that job only.
    void run();
    void stop();

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopped_ = false;
};

}  // namespace quorvelin
