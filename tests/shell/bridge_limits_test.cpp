// The browser mode's limits over real loopback sockets: how many connections it keeps, which
// one makes room for a new one, the time a request head and a reply may take, and a connection
// the system has no thread for.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "shell/bridge_server.h"
#include "shell/browser_calls.h"
#include "shell/main_queue.h"
#include "shell/manual_clock.h"

#include "bridge_client.h"

namespace quorvelin {
namespace {

using namespace quorvelin::testing;

// The page's script as the server names it, and a size that no socket buffers hold eight
// times over: a client that asks for it eight times and never reads leaves the server sending.
constexpr std::string_view kScriptPath = "/assets/index-5c1f0e9a.js";
constexpr std::size_t kScriptBytes = 1024 * 1024;

enum class Timing { manual, real };

// A server whose calls wait until the test lets them reply, whose time moves only when the test
// moves it (unless a test asks for the real clock), and which tells the test each time a
// connection starts to wait for a request head.
class BridgeLimitsTest : public ::testing::Test {
protected:
    void start(std::size_t max_connections, std::chrono::milliseconds head_timeout,
               std::chrono::milliseconds send_timeout = std::chrono::seconds(10), Timing timing = Timing::manual) {
        BridgeServerOptions options;
        options.token = kToken;
        options.admission.max_connections = max_connections;
        options.admission.head_timeout = head_timeout;
        options.admission.send_timeout = send_timeout;
        if (timing == Timing::manual) {
            options.clock = clock_.reader();
            options.sweep_interval = std::chrono::milliseconds(0);
        }
        options.start_thread = [this](std::function<void()> work) {
            {
                std::unique_lock lock(mutex_);
                if (threads_to_refuse_ > 0) {
                    --threads_to_refuse_;
                    // A refusal the test holds back until its connection has sent its request.
                    changed_.wait(lock, [this] { return !refusal_held_; });
                    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                }
            }
            start_detached_thread(std::move(work));
        };
        options.on_awaiting_head = [this] {
            std::lock_guard lock(mutex_);
            ++head_waits_;
            changed_.notify_all();
        };
        auto started = BridgeServer::start(
            options,
            [this](std::string, Json, ReplyFn reply) {
                std::lock_guard lock(mutex_);
                if (hold_) {
                    held_.push_back(std::move(reply));
                    changed_.notify_all();
                } else {
                    reply(CommandReply{true, "null"});
                }
            },
            [](std::string_view path) -> std::optional<ServedAsset> {
                if (path != kScriptPath) return std::nullopt;
                return ServedAsset{std::string(kScriptPath), "text/javascript", std::string(kScriptBytes, ';')};
            });
        ASSERT_TRUE(started) << started.error();
        server_ = std::move(started).value();
    }
    void TearDown() override {
        release();
        if (server_) server_->stop();
    }
    void release() {
        std::lock_guard lock(mutex_);
        hold_ = false;
        for (auto& reply : held_) reply(CommandReply{true, "null"});
        held_.clear();
    }
    // Waits until `n` calls are held.
    bool wait_held(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kGiveUp, [&] { return held_.size() >= n; });
    }
    // Waits until connections have started to wait for a request head `n` times in all.
    bool wait_head_waits(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kGiveUp, [&] { return head_waits_ >= n; });
    }
    std::size_t head_waits() {
        std::lock_guard lock(mutex_);
        return head_waits_;
    }
    // The next `n` threads the server asks for cannot be made.
    void refuse_threads(int n) {
        std::lock_guard lock(mutex_);
        threads_to_refuse_ = n;
    }
    // The next refusal waits until the test lets it go.
    void hold_refusal(bool held) {
        std::lock_guard lock(mutex_);
        refusal_held_ = held;
        changed_.notify_all();
    }
    // Makes `rounds` calls with the token, one after another, each on a new connection, and
    // expects every one answered.
    void expect_calls_answered(int rounds) {
        for (int round = 0; round < rounds; ++round) {
            const int fd = connect_to(server_->port());
            ASSERT_GE(fd, 0);
            send_text(fd, call_text());
            Reply reply = parse_reply(read_until(fd));
            EXPECT_EQ(reply.status, 200) << round;
            EXPECT_EQ(reply.body, R"({"ok":null})") << round;
            ::close(fd);
        }
    }
    // A connection with a small receive buffer that asks for the page's script eight times in
    // one go and never reads.
    int never_reading() {
        const int fd = connect_to(server_->port(), 4096);
        if (fd < 0) return fd;
        std::string gets;
        for (int i = 0; i < 8; ++i) {
            gets += "GET " + std::string(kScriptPath) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(server_->port()) + "\r\n\r\n";
        }
        send_text(fd, gets);
        return fd;
    }
    // Waits until the server has begun to send to `fd` (the first bytes are there to read).
    static void wait_reply_began(int fd) {
        pollfd reply{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&reply, 1, 1000 * kGiveUp.count()), 1) << "no reply began";
    }
    std::string call_text(std::string_view connection = "close") const {
        const std::string body = R"({"cmd":"cancel_cut"})";
        return "POST /__bridge/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
               "\r\nX-Quorvelin-Token: " + kToken + "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: " + std::string(connection) + "\r\n\r\n" + body;
    }
    // Whether the server has closed `fd` (nothing left to read, the end seen); false while it
    // is open and silent.
    static bool closed_by_server(int fd) {
        char byte;
        return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    }

    test::ManualClock clock_;
    std::unique_ptr<BridgeServer> server_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool hold_ = false;
    std::vector<ReplyFn> held_;
    std::size_t head_waits_ = 0;
    int threads_to_refuse_ = 0;
    bool refusal_held_ = false;
};

// Strangers holding every connection idle, without the token, never lock out the page: each
// new connection takes the place of the longest-waiting of them.
TEST_F(BridgeLimitsTest, IdleStrangersMakeRoomForThePage) {
    start(64, std::chrono::seconds(30));
    std::vector<int> strangers;
    for (std::size_t i = 0; i < 64; ++i) {
        const int fd = connect_to(server_->port());
        ASSERT_GE(fd, 0);
        strangers.push_back(fd);
        ASSERT_TRUE(wait_head_waits(i + 1)) << "stranger " << i << " not taken on";
        clock_.advance(std::chrono::milliseconds(1));  // each has waited longer than the next
    }
    expect_calls_answered(3);
    // The first stranger made room for the first call. A call's connection is gone before its
    // caller sees the end of it, so the later calls found the place of the one before free.
    EXPECT_EQ(read_until(strangers[0]), "");
    for (std::size_t i = 1; i < strangers.size(); ++i) EXPECT_FALSE(closed_by_server(strangers[i])) << i;
    for (int fd : strangers) ::close(fd);
}

// Strangers that ask for the page's script and never take it in hold every connection while
// the server sends to them; they make room for the page like idle strangers do.
TEST_F(BridgeLimitsTest, StrangersThatNeverReadMakeRoomForThePage) {
    start(64, std::chrono::seconds(30), std::chrono::seconds(60));
    std::vector<int> strangers;
    for (int i = 0; i < 64; ++i) {
        strangers.push_back(never_reading());
        ASSERT_GE(strangers.back(), 0) << i;
    }
    // Every one is taken on and being sent to, which it never finishes.
    for (int fd : strangers) wait_reply_began(fd);
    expect_calls_answered(3);
    for (int fd : strangers) ::close(fd);
}

// A connection that does not take a reply within the send time-out is reset and closed, a
// stranger's and the page's event stream alike.
TEST_F(BridgeLimitsTest, RepliesNotTakenInTimeCloseTheConnection) {
    // On the real clock, as the server runs: it finds the late connections by itself.
    start(64, std::chrono::seconds(30), std::chrono::milliseconds(300), Timing::real);
    const auto wait_reset = [](int fd) {
        pollfd closed{fd, 0, 0};  // hang-ups and errors are always reported
        ASSERT_EQ(::poll(&closed, 1, 1000 * kGiveUp.count()), 1) << "still open";
        EXPECT_NE(closed.revents & (POLLHUP | POLLERR), 0);
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        EXPECT_EQ(error, ECONNRESET);
    };
    const int stranger = never_reading();
    ASSERT_GE(stranger, 0);
    wait_reply_began(stranger);
    wait_reset(stranger);
    ::close(stranger);

    const int events = connect_to(server_->port(), 4096);
    ASSERT_GE(events, 0);
    send_text(events, "GET /__bridge/events?token=" + std::string(kToken) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(server_->port()) + "\r\n\r\n");
    pollfd connected{events, POLLIN, 0};
    ASSERT_EQ(::poll(&connected, 1, 1000 * kGiveUp.count()), 1);  // subscribed: ": connected" is on its way
    const std::string payload = "\"" + std::string(64 * 1024, 'x') + "\"";
    for (int i = 0; i < 128; ++i) server_->emit("cut-progress", payload);
    wait_reset(events);
    ::close(events);

    // The server goes on answering.
    const int page = connect_to(server_->port());
    ASSERT_GE(page, 0);
    send_text(page, call_text());
    EXPECT_EQ(parse_reply(read_until(page)).status, 200);
    ::close(page);
}

// A connection that does not send a whole head in time is closed, however it spreads its
// bytes; one that carried the token may wait for its next request, up to the idle limit.
TEST_F(BridgeLimitsTest, HeadsMustArriveInTime) {
    start(64, std::chrono::milliseconds(300));
    const int silent = connect_to(server_->port());
    ASSERT_GE(silent, 0);
    const int slow = connect_to(server_->port());
    ASSERT_GE(slow, 0);
    ASSERT_TRUE(wait_head_waits(2));
    send_text(slow, "GET / HTTP/1.1\r\n");
    for (int i = 0; i < 2; ++i) {
        clock_.advance(std::chrono::milliseconds(100));
        send_text(slow, "X");
        EXPECT_EQ(server_->sweep(), 0u) << "closed early, at " << (i + 1) * 100 << " ms";
    }
    clock_.advance(std::chrono::milliseconds(99));
    EXPECT_EQ(server_->sweep(), 0u) << "closed early, at 299 ms";
    clock_.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(server_->sweep(), 2u);
    EXPECT_EQ(read_until(silent), "");
    EXPECT_EQ(read_until(slow), "");
    ::close(silent);
    ::close(slow);

    const int page = connect_to(server_->port());
    ASSERT_GE(page, 0);
    send_text(page, call_text("keep-alive"));
    EXPECT_EQ(parse_reply(read_until(page, "{\"ok\":null}")).status, 200);
    ASSERT_TRUE(wait_head_waits(4));  // taken on, then waiting for its second head
    clock_.advance(std::chrono::milliseconds(600));
    EXPECT_EQ(server_->sweep(), 0u);
    send_text(page, call_text("keep-alive"));
    EXPECT_EQ(parse_reply(read_until(page, "{\"ok\":null}")).status, 200);
    ASSERT_TRUE(wait_head_waits(5));
    clock_.advance(std::chrono::seconds(59));
    EXPECT_EQ(server_->sweep(), 0u);
    clock_.advance(std::chrono::seconds(1));
    EXPECT_EQ(server_->sweep(), 1u);
    EXPECT_EQ(read_until(page), "");
    ::close(page);
}

// At the limit, with every connection busy on the token holder's calls, a new connection is
// answered "503 Service Unavailable", not reset.
TEST_F(BridgeLimitsTest, BusyServerAnswers503) {
    start(2, std::chrono::seconds(5));
    {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    std::vector<int> busy;
    for (int i = 0; i < 2; ++i) {
        busy.push_back(connect_to(server_->port()));
        ASSERT_GE(busy.back(), 0);
        send_text(busy.back(), call_text());
    }
    ASSERT_TRUE(wait_held(2));
    const int extra = connect_to(server_->port());
    ASSERT_GE(extra, 0);
    const std::string refused = read_until(extra);
    Reply reply = parse_reply(refused);
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(refused.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u);
    EXPECT_EQ(reply.body, "too many connections\n");
    ::close(extra);
    release();
    for (int fd : busy) {
        EXPECT_EQ(parse_reply(read_until(fd)).status, 200);
        ::close(fd);
    }
}

// A connection the system has no thread for is answered "503" at once and closed, whether or
// not its request has arrived, and the server goes on: the next connection is served. A
// refusal without a thread of its own is still answered.
TEST_F(BridgeLimitsTest, AConnectionWithoutAThreadIsRefusedAlone) {
    start(1, std::chrono::seconds(5));
    for (const bool request_first : {false, true}) {
        SCOPED_TRACE(request_first ? "request sent before the refusal" : "nothing sent");
        refuse_threads(1);
        hold_refusal(request_first);
        const int unserved = connect_to(server_->port());
        ASSERT_GE(unserved, 0);
        if (request_first) {
            send_text(unserved, call_text());
            hold_refusal(false);
        }
        const std::string answer = read_until(unserved);
        EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << answer;
        EXPECT_EQ(parse_reply(answer).body, "no thread to serve this connection\n");
        ::close(unserved);
    }
    expect_calls_answered(1);

    {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    const int page = connect_to(server_->port());
    ASSERT_GE(page, 0);
    send_text(page, call_text());
    ASSERT_TRUE(wait_held(1));
    refuse_threads(1);
    const int extra = connect_to(server_->port());
    ASSERT_GE(extra, 0);
    const Reply refused = parse_reply(read_until(extra));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "too many connections\n");
    ::close(extra);
    release();
    const Reply reply = parse_reply(read_until(page));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"ok":null})");
    ::close(page);
}

}  // namespace
}  // namespace quorvelin
