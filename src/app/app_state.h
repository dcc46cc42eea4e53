#pragma once
// The application-wide state shared by commands.

#include <atomic>
#include <memory>

namespace quorvelin {

// The cut-cancel flag. A running cut keeps its own reference, so it goes on reading the
// same flag after its command has handed the work off. Stores are release stores
// (true by cancel_cut, false by start_cut just before its job), reads are relaxed loads.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct AppState {
    CancelFlag cancel_flag = std::make_shared<std::atomic<bool>>(false);
};

inline bool is_cancelled(const std::atomic<bool>& flag) { return flag.load(std::memory_order_relaxed); }

}  // namespace quorvelin
