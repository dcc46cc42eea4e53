#pragma once
// A clock for the browser mode's time limits that moves only when the test moves it.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "shell/connection_admission.h"

namespace quorvelin::test {

class ManualClock {
public:
    SteadyTime now() const { return SteadyTime(std::chrono::nanoseconds(ticks_.load())); }
    void advance(std::chrono::milliseconds by) { ticks_ += std::chrono::nanoseconds(by).count(); }
    ServerClock reader() const {
        return [this] { return now(); };
    }

private:
    std::atomic<std::int64_t> ticks_{1'000'000'000};
};

}  // namespace quorvelin::test
