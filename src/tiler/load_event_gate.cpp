/*
 * A mutex-guarded flag forwards load events to the sink until close() sets it.
 */
#include "tiler/load_event_gate.h"

namespace quorvelin {

void LoadEventGate::pass(const CutProgress& event) {
    std::lock_guard lock(mutex_);
    if (!closed_ && sink_) sink_(event);
}

void LoadEventGate::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

}  // namespace quorvelin
