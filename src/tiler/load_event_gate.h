#pragma once
// The image load's progress events during a cut, passed on until the phases after the load
// begin.
//
// The load decodes the image's rows on a thread of its own and reports on that thread, also
// after the cut's own thread has moved on to clearing the folder and planning the tiles. The
// cut's thread closes the gate before it sends its first event after the load's; from then on
// the load's reports are dropped, so the bar never goes back.

#include <mutex>

#include "tiler/cut_progress.h"

namespace quorvelin {

class LoadEventGate {
public:
    // `sink` must outlive the gate.
    explicit LoadEventGate(const CutProgressSink& sink) : sink_(sink) {}

    LoadEventGate(const LoadEventGate&) = delete;
    LoadEventGate& operator=(const LoadEventGate&) = delete;

    // On the load's thread: sends `event` unless the gate has been closed.
    void pass(const CutProgress& event);

    // On the cut's thread: an event being passed on at this moment is sent in full first;
    // once close() has returned, nothing more goes through.
    void close();

private:
    const CutProgressSink& sink_;
    std::mutex mutex_;  // held while an event goes through, so that close() waits for it
    bool closed_ = false;
};

}  // namespace quorvelin
