#pragma once
// The loopback browser mode's HTTP server: serves the embedded page, carries the page's calls
// to the core and streams events back.
//
//   POST /__bridge/invoke   header X-Quorvelin-Token, body {"cmd": NAME, "args": {...}}
//                           -> 200 {"ok": VALUE} or {"err": "TEXT"}
//   GET  /__bridge/events?token=TOKEN   text/event-stream: "event: NAME\ndata: JSON\n\n"
//   GET  anything else      the embedded files
// Every request must name the server in its Host header (127.0.0.1:PORT or localhost:PORT) and
// every bridge request must carry the token; otherwise 403 and nothing runs. Connections of
// callers without the token are short-lived (see BridgeServerOptions), so that no process on
// the machine can hold the server's connections away from the page.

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
    // Open connections at most. At the limit a new connection first takes the place of the
    // connection that has never carried the token and has been waiting longest, whether for
    // its next request head or for its reply to be taken; when there is none it is answered
    // "503 Service Unavailable" and closed.
    std::size_t max_connections = 64;
    // A connection that has not carried the token must send each whole request head within
    // this time of starting to wait for it; one that has carried it may stay idle for a minute.
    std::chrono::milliseconds head_timeout{5000};
    // Every connection must take each reply (each write of an event stream) within this time
    // of its start; one that does not is reset and closed.
    std::chrono::milliseconds send_timeout{10000};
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

    struct State;

private:
    explicit BridgeServer(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace quorvelin
