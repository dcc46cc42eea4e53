#pragma once
// The cut's progress events as a sink received them, from whatever thread.

#include <functional>
#include <mutex>
#include <vector>

#include "tiler/cut_progress.h"

namespace quorvelin::testing {

class EventLog {
public:
    // Records every event, then hands it to `on_event` (still holding the log's lock).
    CutProgressSink sink() {
        return [this](const CutProgress& p) {
            std::lock_guard lock(mutex_);
            events_.push_back(p);
            if (on_event) on_event(p);
        };
    }
    std::vector<CutProgress> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<double> percents() {
        std::lock_guard lock(mutex_);
        std::vector<double> out;
        out.reserve(events_.size());
        for (const CutProgress& e : events_) out.push_back(e.percent);
        return out;
    }
    std::function<void(const CutProgress&)> on_event;

private:
    std::mutex mutex_;
    std::vector<CutProgress> events_;
};

}  // namespace quorvelin::testing
