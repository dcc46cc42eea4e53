#include "shell/bridge_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "common/errno_text.h"
#include "common/json_text.h"
#include "common/json_write.h"
#include "shell/bridge_access.h"
#include "shell/event_streams.h"

namespace quorvelin {

namespace {

// Refusals with "503" answered on threads of their own at most at once; more are answered at
// once, as far as the socket takes the reply without waiting, and closed.
constexpr std::size_t kMaxRefusing = 16;
// An event stream with nothing to send sends a comment this often, so that a reader that has
// gone is found out.
constexpr auto kEventPing = std::chrono::seconds(15);
// What a refused caller may still send, taken in and dropped before the close: a request
// refused on its head may have started on a body; a connection refused for want of room has
// sent little.
constexpr std::size_t kRefusedRequestDrain = 1024 * 1024;
constexpr std::size_t kBusyDrain = 256 * 1024;

// Answers a connection that gets no thread of its own, never waiting: the reply goes out only
// if the socket takes it at once, and what the caller already sent is taken in so that the
// close that follows does not reset the connection over the reply.
void answer_at_once(int fd, std::string_view reply) {
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    char sink[16 * 1024];
    for (std::size_t total = 0; total < kBusyDrain;) {
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
}

std::string err_body(std::string_view text) {
    OrderedJson body;
    body["err"] = text;
    return write_json(body);
}

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kText = "text/plain; charset=utf-8";

// One connection taken on: its reader and writer, and its place among the admitted ones, which
// keeps the time of each of its sends.
struct Served {
    HttpConnection http;
    ConnectionAdmission& admission;
    int fd;

    bool send(std::string_view bytes) {
        admission.begin_send(fd);
        const bool sent = http.send_all(bytes);
        admission.end_send(fd);
        return sent;
    }
};

// Sends one whole reply; true when the connection stays open for the next request.
bool answer(Served& conn, int status, std::string_view content_type, std::string_view body, bool keep_alive,
            std::string_view extra_headers = {}) {
    return conn.send(http_response(status, content_type, body, keep_alive, extra_headers)) && keep_alive;
}

}  // namespace

struct BridgeServer::State {
    explicit State(BridgeServerOptions given)
        : options(std::move(given)), admission(options.admission, options.clock) {}

    BridgeServerOptions options;
    ConnectionAdmission admission;
    BridgeCallHandler calls;
    AssetSource assets;
    int listen_fd = -1;
    std::uint16_t port = 0;

    std::mutex mutex;
    std::condition_variable idle;
    std::condition_variable stopped;
    bool stopping = false;
    std::size_t refusing = 0;
    std::size_t active = 0;  // threads of connections and of refusals
    EventStreams streams;
    std::thread acceptor;
    std::thread sweeper;

    void accept_loop(const std::shared_ptr<State>& self);
    void sweep_loop();
    // Starts `fd`'s own thread; a connection that gets none is closed unanswered.
    void take_on(const std::shared_ptr<State>& self, int fd);
    void refuse_busy(const std::shared_ptr<State>& self, int fd);
    void ended_thread();
    void awaiting_head() const;
    void serve_connection(int fd);
    // Whether the request carries the launch token (header or query).
    bool carries_token(const HttpRequest& request) const;
    // Whether a request may be answered at all, decided on its head alone (before any of its
    // body is read): it names this server in its Host header, and a bridge request carries
    // the launch token.
    bool admitted(const HttpRequest& request) const;
    // Returns false when the connection must close.
    bool handle(Served& conn, const HttpRequest& request);
    bool handle_invoke(Served& conn, const HttpRequest& request, bool keep_alive);
    void stream_events(Served& conn);
    bool handle_asset(Served& conn, const HttpRequest& request, bool keep_alive);
};

Result<std::unique_ptr<BridgeServer>> BridgeServer::start(BridgeServerOptions options, BridgeCallHandler calls,
                                                          AssetSource assets) {
    auto state = std::make_shared<State>(std::move(options));
    state->calls = std::move(calls);
    state->assets = std::move(assets);

    const std::string where = "127.0.0.1:" + std::to_string(state->options.port);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return make_error("unable to listen on " + where + ": " + errno_text(errno));
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(state->options.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0) {
        int code = errno;
        ::close(fd);
        return make_error("unable to listen on " + where + ": " + errno_text(code));
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    state->listen_fd = fd;
    state->port = ntohs(address.sin_port);
    auto server = std::unique_ptr<BridgeServer>(new BridgeServer(state));
    try {
        state->acceptor = std::thread([state] { state->accept_loop(state); });
        if (state->options.sweep_interval.count() > 0) state->sweeper = std::thread([state] { state->sweep_loop(); });
    } catch (const std::exception& e) {
        server->stop();
        return make_error("unable to serve on " + where + ": " + e.what());
    }
    return server;
}

BridgeServer::BridgeServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

BridgeServer::~BridgeServer() { stop(); }

std::uint16_t BridgeServer::port() const { return state_->port; }

std::size_t BridgeServer::sweep() { return state_->admission.sweep(); }

void BridgeServer::stop() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) return;
        state_->stopping = true;
        ::shutdown(state_->listen_fd, SHUT_RDWR);
        state_->stopped.notify_all();
    }
    state_->streams.close_all();
    if (state_->acceptor.joinable()) state_->acceptor.join();
    if (state_->sweeper.joinable()) state_->sweeper.join();
    ::close(state_->listen_fd);
    // No connection is taken on any more: every one there is shut down now.
    state_->admission.shut_all();
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [this] { return state_->active == 0; });
}

void BridgeServer::emit(std::string_view event, std::string payload) { state_->streams.emit(event, payload); }

void BridgeServer::State::accept_loop(const std::shared_ptr<State>& self) {
    for (;;) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            const int code = errno;
            if (code == EINTR || code == ECONNABORTED) continue;
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
            }
            // Out of descriptors or memory for a moment: wait and go on accepting.
            if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            std::fprintf(stderr, "browser mode: accepting connections failed: %s\n", errno_text(code).c_str());
            return;
        }
        {
            std::lock_guard lock(mutex);
            if (stopping) {
                ::close(fd);
                return;
            }
        }
        if (admission.admit(fd)) {
            take_on(self, fd);
        } else {
            refuse_busy(self, fd);
        }
    }
}

void BridgeServer::State::sweep_loop() {
    std::unique_lock lock(mutex);
    while (!stopped.wait_for(lock, options.sweep_interval, [this] { return stopping; })) {
        lock.unlock();
        admission.sweep();
        lock.lock();
    }
}

void BridgeServer::State::take_on(const std::shared_ptr<State>& self, int fd) {
    {
        std::lock_guard lock(mutex);
        ++active;
    }
    awaiting_head();
    try {
        options.start_thread([self, fd] {
            self->serve_connection(fd);
            self->admission.close(fd);
            self->ended_thread();
        });
    } catch (const std::exception& e) {
        static const std::string reply =
            http_response(503, kText, "no thread to serve this connection\n", false, "Retry-After: 1\r\n");
        std::fprintf(stderr, "browser mode: a connection refused, no thread to serve it: %s\n", e.what());
        answer_at_once(fd, reply);
        admission.close(fd);
        ended_thread();
    }
}

void BridgeServer::State::refuse_busy(const std::shared_ptr<State>& self, int fd) {
    static const std::string reply =
        http_response(503, kText, "too many connections\n", false, "Retry-After: 1\r\n");
    const auto refuse_at_once = [fd] {
        answer_at_once(fd, reply);
        ::close(fd);
    };
    {
        std::lock_guard lock(mutex);
        if (refusing >= kMaxRefusing || stopping) return refuse_at_once();
        ++refusing;
        ++active;
    }
    const auto refused = [this] {
        {
            std::lock_guard lock(mutex);
            --refusing;
        }
        ended_thread();
    };
    try {
        options.start_thread([self, fd, refused] {
            timeval limit{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            drain_before_close(fd, kBusyDrain);
            ::close(fd);
            refused();
        });
    } catch (const std::exception&) {
        refuse_at_once();
        refused();
    }
}

void BridgeServer::State::ended_thread() {
    std::lock_guard lock(mutex);
    if (--active == 0) idle.notify_all();
}

void BridgeServer::State::awaiting_head() const {
    if (options.on_awaiting_head) options.on_awaiting_head();
}

bool BridgeServer::State::carries_token(const HttpRequest& request) const {
    if (auto token = request.single_header("X-Quorvelin-Token"); token && token_matches(*token, options.token)) {
        return true;
    }
    auto token = query_parameter(request.query, "token");
    return token && token_matches(*token, options.token);
}

namespace {

bool declares_no_body(const HttpRequest& request) {
    if (!request.header_values("Transfer-Encoding").empty()) return false;
    const auto lengths = request.header_values("Content-Length");
    return lengths.empty() || (lengths.size() == 1 && lengths.front() == "0");
}

}  // namespace

void BridgeServer::State::serve_connection(int fd) {
    Served conn{HttpConnection(fd, options.limits), admission, fd};
    auto refuse = [&](int status, std::string_view content_type, std::string_view text) {
        if (conn.send(http_response(status, content_type, text, false))) drain_before_close(fd, kRefusedRequestDrain);
    };
    // Taken on, the connection already waits for its first head.
    for (;;) {
        HttpRequest request;
        ReadOutcome outcome = conn.http.read_head(request);
        if (outcome == ReadOutcome::request) {
            // A refused request's body is never taken in: only the token holder may make the
            // server hold a body in memory.
            if (!admitted(request)) {
                if (request.path.starts_with("/__bridge/")) return refuse(403, kJson, err_body("forbidden"));
                return refuse(403, kText, "forbidden\n");
            }
            const bool with_token = carries_token(request);
            // The page's files are fetched without bodies; a caller without the token never
            // makes the server take one in.
            if (!with_token && !declares_no_body(request)) return refuse(413, kText, "request too large\n");
            admission.read_body(fd, with_token);
            outcome = conn.http.read_body(request);
            admission.work(fd);
        }
        switch (outcome) {
            case ReadOutcome::request:
                if (!handle(conn, request)) return;
                break;
            case ReadOutcome::closed:
                return;
            case ReadOutcome::bad_request:
                return refuse(400, kText, "bad request\n");
            case ReadOutcome::too_large:
                return refuse(413, kText, "request too large\n");
            case ReadOutcome::unsupported:
                return refuse(501, kText, "chunked bodies are not supported\n");
        }
        admission.await_head(fd);
        awaiting_head();
    }
}

bool BridgeServer::State::admitted(const HttpRequest& request) const {
    if (!host_allowed(request.single_header("Host"), port)) return false;
    if (request.path == "/__bridge/invoke") {
        auto token = request.single_header("X-Quorvelin-Token");
        return token && token_matches(*token, options.token);
    }
    if (request.path == "/__bridge/events") {
        auto token = query_parameter(request.query, "token");
        return token && token_matches(*token, options.token);
    }
    return true;
}

// Only admitted requests arrive here.
bool BridgeServer::State::handle(Served& conn, const HttpRequest& request) {
    const bool keep_alive = request.keep_alive();
    if (request.path == "/__bridge/invoke") {
        if (request.method != "POST") {
            return answer(conn, 405, kJson, err_body("method not allowed"), keep_alive, "Allow: POST\r\n");
        }
        return handle_invoke(conn, request, keep_alive);
    }
    if (request.path == "/__bridge/events") {
        if (request.method != "GET") {
            return answer(conn, 405, kJson, err_body("method not allowed"), keep_alive, "Allow: GET\r\n");
        }
        stream_events(conn);
        return false;
    }
    if (request.path.starts_with("/__bridge/")) return answer(conn, 404, kJson, err_body("not found"), keep_alive);
    return handle_asset(conn, request, keep_alive);
}

bool BridgeServer::State::handle_invoke(Served& conn, const HttpRequest& request, bool keep_alive) {
    auto bad = [&](std::string_view text) { return answer(conn, 400, kJson, err_body(text), keep_alive); };
    // A body that is not JSON gets the reader's own reason (with its line and column).
    auto parsed = parse_json(request.body);
    if (!parsed) return bad(parsed.error());
    Json call = std::move(parsed).value();
    if (!call.is_object()) return bad("the body must be a JSON object {\"cmd\", \"args\"}");
    auto cmd = call.find("cmd");
    if (cmd == call.end() || !cmd->is_string()) return bad("`cmd` must be a string");
    Json args = Json::object();
    if (auto found = call.find("args"); found != call.end() && !found->is_null()) {
        if (!found->is_object()) return bad("`args` must be a JSON object");
        args = std::move(*found);
    }

    auto promise = std::make_shared<std::promise<CommandReply>>();
    std::future<CommandReply> future = promise->get_future();
    calls(cmd->get<std::string>(), std::move(args),
          [promise](CommandReply reply) { promise->set_value(std::move(reply)); });
    while (future.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout) {
        std::lock_guard lock(mutex);
        if (stopping) return false;
    }
    CommandReply reply;
    try {
        reply = future.get();
    } catch (const std::future_error&) {
        return answer(conn, 500, kJson, err_body("the call was dropped"), false);
    }
    // The reply is already compact JSON text; it goes into the envelope unchanged.
    std::string body = reply.ok ? "{\"ok\":" + reply.body + "}" : err_body(reply.body);
    return answer(conn, 200, kJson, body, keep_alive);
}

void BridgeServer::State::stream_events(Served& conn) {
    const auto stream = streams.open();
    if (!stream) return;
    bool alive = conn.send(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n: connected\n\n");
    while (alive) {
        const std::optional<std::string> frames = streams.next(*stream, kEventPing);
        if (!frames) break;
        alive = conn.send(frames->empty() ? ": ping\n\n" : *frames);
    }
    streams.forget(stream);
}

bool BridgeServer::State::handle_asset(Served& conn, const HttpRequest& request, bool keep_alive) {
    if (request.method != "GET" && request.method != "HEAD") {
        return answer(conn, 405, kText, "method not allowed\n", keep_alive, "Allow: GET, HEAD\r\n");
    }
    std::optional<ServedAsset> asset = assets ? assets(request.path) : std::nullopt;
    if (!asset) return answer(conn, 404, kText, "not found\n", keep_alive);
    std::string content_type = asset->content_type;
    if (content_type.starts_with("text/") && content_type.find("charset") == std::string::npos) {
        content_type += "; charset=utf-8";
    }
    // The page's address carries the token: never send it on as a referrer.
    std::string reply = http_response(200, content_type, asset->bytes, keep_alive, "Referrer-Policy: no-referrer\r\n");
    if (request.method == "HEAD") reply.resize(reply.size() - asset->bytes.size());
    return conn.send(reply) && keep_alive;
}

}  // namespace quorvelin
