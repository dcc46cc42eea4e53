#pragma once
// The browser mode's open event streams: each receives, as text/event-stream frames, every event
// emitted while it is open.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvelin {

// "event: NAME\ndata: LINE\n...\n\n": a payload of several lines gives one data field per line.
std::string event_frame(std::string_view event, std::string_view payload);

class EventStreams {
public:
    struct Stream;

    // A new open stream; nothing once the streams are closed.
    std::shared_ptr<Stream> open();
    // Forgets a stream whose connection has ended.
    void forget(const std::shared_ptr<Stream>& stream);
    // Queues the event for every open stream. Any thread. A stream whose reader has fallen too
    // far behind is closed instead, so that the page reconnects.
    void emit(std::string_view event, std::string_view payload);
    // The frames queued for `stream`, waiting up to `wait` for one; empty when none came in
    // that time; nothing once the stream is closed.
    std::optional<std::string> next(Stream& stream, std::chrono::milliseconds wait);
    // Closes every stream and refuses new ones (the server stops).
    void close_all();

private:
    std::mutex mutex_;
    bool closed_ = false;
    std::list<std::shared_ptr<Stream>> streams_;
};

struct EventStreams::Stream {
    std::deque<std::string> queue;
    bool closed = false;
    std::condition_variable wake;
};

}  // namespace quorvelin
