/*
 * Fans events out to every open text/event-stream connection of the browser mode. One mutex guards
 * the stream list, the closed flag and each stream's queue and flag, and each stream's condition
 * variable waits on that same mutex. emit formats a frame once and appends it to every open queue,
 * next hands a reader all frames queued since its last call, and close_all marks every stream
 * closed and wakes its reader.
 */
#include "shell/event_streams.h"

namespace quorvelin {

namespace {

// Per-stream cap on unread frames; at this count emit closes the stream instead of queuing more,
// so a stalled reader cannot grow memory without bound.
constexpr std::size_t kMaxQueuedEvents = 65536;

}  // namespace

std::string event_frame(std::string_view event, std::string_view payload) {
    std::string out = "event: ";
    // A CR or LF would end the event line early, so each becomes a blank.
    for (char c : event) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    out += "\n";
    // An event's data spans lines only if its text does; each line gets its own field.
    std::size_t start = 0;
    // For payload "a\nb" this writes "data: a\ndata: b\n"; an empty payload still gives one "data:
    // \n" line, and a trailing newline gives a final empty data line.
    for (;;) {
        auto end = payload.find('\n', start);
        out += "data: ";
        out += payload.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        out += "\n";
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    out += "\n";
    return out;
}

std::shared_ptr<EventStreams::Stream> EventStreams::open() {
    std::lock_guard lock(mutex_);
    if (closed_) return nullptr;
    // The returned pointer is the one held in the list, so emit keeps reaching it until forget
    // removes it.
    return streams_.emplace_back(std::make_shared<Stream>());
}

void EventStreams::forget(const std::shared_ptr<Stream>& stream) {
    std::lock_guard lock(mutex_);
    streams_.remove(stream);
}

void EventStreams::emit(std::string_view event, std::string_view payload) {
    const std::string frame = event_frame(event, payload);
    std::lock_guard lock(mutex_);
    for (auto& stream : streams_) {
        if (stream->closed) continue;
        if (stream->queue.size() >= kMaxQueuedEvents) {
            stream->closed = true;
        } else {
            stream->queue.push_back(frame);
        }
        stream->wake.notify_all();
    }
}

std::optional<std::string> EventStreams::next(Stream& stream, std::chrono::milliseconds wait) {
    std::deque<std::string> frames;
    {
        std::unique_lock lock(mutex_);
        // The predicate guards against spurious wakeups; on timeout with nothing queued, the swap
        // below yields an empty string, not nullopt.
        stream.wake.wait_for(lock, wait, [&] { return stream.closed || !stream.queue.empty(); });
        // Closed wins over queued frames: frames still waiting when the stream closes are dropped.
        if (stream.closed) return std::nullopt;
        // Swapping takes every queued frame at once, so the lock is released before the frames are
        // concatenated.
        frames.swap(stream.queue);
    }
    std::string text;
    for (auto& frame : frames) text += frame;
    return text;
}

void EventStreams::close_all() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& stream : streams_) {
        stream->closed = true;
        stream->wake.notify_all();
    }
}

}  // namespace quorvelin
