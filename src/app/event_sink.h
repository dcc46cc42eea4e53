#pragma once
// Where the core sends its named events ("cut-progress", "image-progress", ...).
// emit() may be called from any thread; the shell delivers the event to every window.

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/json_write.h"

namespace quorvelin {

class EventSink {
public:
    virtual ~EventSink() = default;
    // `payload` is compact JSON text.
    virtual void emit(std::string_view event, std::string payload) = 0;

    void emit_json(std::string_view event, const OrderedJson& payload) { emit(event, write_json(payload)); }
};

// Drops every event: for callers that do not listen.
class NullEventSink final : public EventSink {
public:
    void emit(std::string_view, std::string) override {}
};

}  // namespace quorvelin
