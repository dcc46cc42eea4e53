#pragma once
// The loopback browser mode's HTTP server: serves the embedded page, carries the page's calls
// to the core and streams events back.
//
//   POST /__bridge/invoke   header X-Quorvelin-Token, body {"cmd": NAME, "args": {...}}
//                           -> 200 {"ok": VALUE} or {"err": "TEXT"}
//   GET  /__bridge/events?token=TOKEN   text/event-stream: "event: NAME\ndata: JSON\n\n"
//   GET  anything else      the embedded files
// Every request must name the server in its Host header (127.0.0.1:PORT or localhost:PORT) and
// every bridge request must carry the token; otherwise 403 and nothing runs. Which connections
// are kept, and for how long, is decided by shell/connection_admission.h.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatcher.h"
#include "app/event_sink.h"
#include "assets/asset_table.h"
#include "common/json.h"
#include "common/result.h"
#include "common/thread_start.h"
#include "shell/connection_admission.h"
#include "shell/http_message.h"

namespace quorvelin {

// Carries one call (a core command, or a host service as "host:<name>") and replies once,
// from any thread.
using BridgeCallHandler = std::function<void(std::string cmd, Json args, ReplyFn reply)>;

// Answers a request path from the embedded files.
using AssetSource = std::function<std::optional<ServedAsset>(std::string_view path)>;

struct BridgeServerOptions {
    std::uint16_t port = 0;  // 0: any free port
    std::string token;
    HttpLimits limits;
    AdmissionLimits admission;
    // The clock every time limit is measured by, and how often the server looks for
    // connections whose time is up. Zero: never by itself; the owner of the clock calls
    // BridgeServer::sweep() after moving it on.
    ServerClock clock = [] { return std::chrono::steady_clock::now(); };
    std::chrono::milliseconds sweep_interval{250};
    // Starts the thread of each connection taken on and of each refusal. A connection that
    // gets no thread is closed unanswered (a refusal is sent at once instead), and the server
    // goes on accepting.
    ThreadStarter start_thread = start_detached_thread;
    // Told, when set, each time a connection starts to wait for a request head (the first
    // time as it is taken on), after its time limit for that head is set.
    std::function<void()> on_awaiting_head;
};

class BridgeServer final : public EventSink {
public:
    // Binds 127.0.0.1:port and starts accepting on a thread of its own.
    static Result<std::unique_ptr<BridgeServer>> start(BridgeServerOptions options, BridgeCallHandler calls,
                                                       AssetSource assets);
    ~BridgeServer() override;

    std::uint16_t port() const;

    // Sends an event to every open event stream. Any thread.
    void emit(std::string_view event, std::string payload) override;

    // Stops accepting, closes every connection and waits for their threads; calls still
    // waiting for a reply are dropped.
    void stop();

    // Shuts down every connection whose time is up; returns how many. The server does this
    // itself every sweep_interval.
    std::size_t sweep();

    struct State;

private:
    explicit BridgeServer(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace quorvelin
