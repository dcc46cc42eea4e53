// The browser mode's bridge over a real loopback socket, with the real dispatcher behind it.

#include "shell/bridge_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "shell/browser_calls.h"
#include "shell/main_queue.h"

#include "bridge_client.h"

namespace quorvelin {
namespace {

using namespace quorvelin::testing;

// The server never runs out of time here: an answer that waited for anything the test does not
// send would never come.
class BridgeServerTest : public ::testing::Test {
protected:
    // browser_call_handler is given main_, so the queue's loop runs on a thread of its own for the
    // whole test.
    void SetUp() override {
        main_thread_ = std::thread([this] { main_.run(); });
        BridgeServerOptions options;
        options.token = kToken;
        options.limits = limits_;
        options.sweep_interval = std::chrono::milliseconds(0);
        // Every path except /missing.bin gets the same small page. Any page path such as /history
        // is therefore answered 200, and only /missing.bin gives 404.
        auto started = BridgeServer::start(options, browser_call_handler(env_, main_),
                                           [](std::string_view path) -> std::optional<ServedAsset> {
                                               if (path == "/missing.bin") return std::nullopt;
                                               return ServedAsset{"/index.html", "text/html", "<div id=\"app\"></div>"};
                                           });
        ASSERT_TRUE(started) << started.error();
        server_ = std::move(started).value();
        // The environment can point at the server only once start has returned it.
        env_.events = server_.get();
    }

    // The server stops before the main queue. The thread is joined last, so the fixture ends only
    // after the loop has returned.
    void TearDown() override {
        server_->stop();
        main_.stop();
        main_thread_.join();
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

    // Each exchange uses a fresh connection and reads until the server closes it. The request must
    // therefore ask for Connection: close or be one the server ends on its own, such as a refusal.
    // Otherwise read_until waits out the client's receive time-out.
    Reply exchange(const std::string& raw) {
        int fd = connect_to(server_->port());
        EXPECT_GE(fd, 0);
        send_text(fd, raw);
        std::string text = read_until(fd);
        ::close(fd);
        return parse_reply(text);
    }

    // An empty token leaves the token header out. An empty host_line is replaced by the loopback
    // Host with this server's port, so a case that needs no Host at all must pass some other
    // non-empty line.
    Reply invoke(const std::string& body, const std::string& token = kToken, std::string host_line = "") {
        if (host_line.empty()) host_line = "Host: " + host() + "\r\n";
        std::string token_line = token.empty() ? "" : "X-Quorvelin-Token: " + token + "\r\n";
        return exchange("POST /__bridge/invoke HTTP/1.1\r\n" + host_line + token_line +
                        "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
    }

    // cancel_cut sets this flag, so it shows whether a command actually ran.
    bool cancelled() const { return env_.state->cancel_flag->load(); }

    // The request below with a 3000-byte header and the 5000-byte body both go past these bounds
    // and get 413.
    HttpLimits limits_{2048, 4096};
    CommandEnv env_;
    MainQueue main_;
    std::thread main_thread_;
    std::unique_ptr<BridgeServer> server_;
};

// Extra args are ignored. The Host name matches regardless of letter case. The flag is cleared
// between calls, so the second call's effect is seen on its own.
TEST_F(BridgeServerTest, CommandRunsWithTokenAndLoopbackHost) {
    Reply reply = invoke(R"({"cmd":"cancel_cut","args":{"unrelated":1}})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"ok":null})");
    EXPECT_TRUE(cancelled());

    env_.state->cancel_flag->store(false);
    reply = invoke(R"({"cmd":"cancel_cut"})", kToken, "Host: LOCALHOST:" + std::to_string(server_->port()) + "\r\n");
    EXPECT_EQ(reply.body, R"({"ok":null})");
    EXPECT_TRUE(cancelled());
}

// Every refusal is a 403, and the cancel flag stays false. The token must match whole, so one
// changed character or only the first half is refused. Host must name loopback with this server's
// exact port, and must appear exactly once.
TEST_F(BridgeServerTest, RequestsWithoutTokenOrLoopbackHostAreRefusedAndRunNothing) {
    const std::string port = std::to_string(server_->port());
    struct Case {
        const char* what;
        std::string token;
        std::string host_line;
    } cases[] = {
        {"no token", "", ""},
        {"wrong token", std::string(kToken).replace(0, 1, "f"), ""},
        {"token prefix", std::string(kToken).substr(0, 32), ""},
        {"foreign host", kToken, "Host: evil.example:" + port + "\r\n"},
        {"other port", kToken, "Host: 127.0.0.1:1\r\n"},
        {"host without port", kToken, "Host: 127.0.0.1\r\n"},
        {"no host", kToken, "X-No-Host: 1\r\n"},
        {"two hosts", kToken, "Host: 127.0.0.1:" + port + "\r\nHost: evil.example:" + port + "\r\n"},
    };
    for (const auto& c : cases) {
        Reply reply = invoke(R"({"cmd":"cancel_cut"})", c.token, c.host_line);
        EXPECT_EQ(reply.status, 403) << c.what;
        EXPECT_FALSE(cancelled()) << c.what;
    }
    // The page itself is also only served under a loopback Host name.
    EXPECT_EQ(exchange("GET / HTTP/1.1\r\nHost: evil.example:" + port + "\r\nConnection: close\r\n\r\n").status, 403);
}

// The announced 4000 body bytes are never sent. read_until returns only because the server answers
// and closes without them.
TEST_F(BridgeServerTest, RefusalComesBeforeTheBodyIsRead) {
    // Only the head is sent: a server that waited for the announced body before checking the
    // token would answer nothing here.
    Reply unsent = exchange("POST /__bridge/invoke HTTP/1.1\r\nHost: " + host() +
                            "\r\nContent-Type: application/json\r\nContent-Length: 4000\r\n\r\n");
    EXPECT_EQ(unsent.status, 403);
    EXPECT_EQ(unsent.body, R"({"err":"forbidden"})");
    // Refused on the head, whatever size the body claims.
    Reply huge = exchange("POST /__bridge/invoke HTTP/1.1\r\nHost: " + host() +
                          "\r\nX-Quorvelin-Token: wrong\r\nContent-Length: 999999999\r\n\r\n");
    EXPECT_EQ(huge.status, 403);
    EXPECT_FALSE(cancelled());
}

// Command names match exactly, so letter case and a trailing space matter. The error repeats the
// name as given, which is why the last message has two spaces.
TEST_F(BridgeServerTest, UnknownNamesAreRejectedByName) {
    EXPECT_EQ(invoke(R"({"cmd":"nope","args":{}})").body, R"({"err":"Command nope not found"})");
    EXPECT_EQ(invoke(R"({"cmd":"Cancel_cut"})").body, R"({"err":"Command Cancel_cut not found"})");
    EXPECT_EQ(invoke(R"({"cmd":"cancel_cut "})").body, R"({"err":"Command cancel_cut  not found"})");
    EXPECT_FALSE(cancelled());
}

// Settings are read when the call is made, so the variable is set just before the call and unset
// after it, leaving later tests unaffected. A wrong 64-character token gets 403 and no settings in
// its body.
TEST_F(BridgeServerTest, HostServicesOfTheBrowserMode) {
    EXPECT_EQ(invoke(R"({"cmd":"host:app.version"})").body, R"({"ok":"1.0.0"})");
    // The page's settings come from the run-time configuration, behind the token like every call.
    ASSERT_EQ(::setenv("QUORVELIN_PRODUCT_PAGE_URL", "http://127.0.0.1:9/site.html", 1), 0);
    const Reply settings = invoke(R"({"cmd":"host:app.settings"})");
    EXPECT_EQ(settings.status, 200);
    EXPECT_NE(settings.body.find(R"("productPageUrl":"http://127.0.0.1:9/site.html")"), std::string::npos) << settings.body;
    ::unsetenv("QUORVELIN_PRODUCT_PAGE_URL");
    const Reply stranger = invoke(R"({"cmd":"host:app.settings"})", std::string(64, '0'));
    EXPECT_EQ(stranger.status, 403);
    EXPECT_EQ(stranger.body.find("productPageUrl"), std::string::npos);
    EXPECT_EQ(invoke(R"({"cmd":"host:event.listen","args":{"event":"cut-progress"}})").body, R"({"ok":null})");
    EXPECT_EQ(invoke(R"({"cmd":"host:fs.readFile","args":{"path":"/etc/passwd"}})").body,
              R"({"err":"host service `fs.readFile` is not allowed"})");
    EXPECT_NE(invoke(R"({"cmd":"host:dialog.open","args":{"directory":true}})").body.find(R"("err")"), std::string::npos);
    EXPECT_NE(invoke(R"({"cmd":"host:opener.openPath","args":{"path":"/bin/sh"}})").body.find(R"("err")"),
              std::string::npos);
}

// Bodies that are not an object with a text cmd and object args get 400 with an err message, and
// nothing runs.
TEST_F(BridgeServerTest, MalformedCallsAreBadRequests) {
    for (const char* body : {"not json", "[1,2]", R"({"args":{}})", R"({"cmd":5})", R"({"cmd":"cancel_cut","args":[1]})"}) {
        Reply reply = invoke(body);
        EXPECT_EQ(reply.status, 400) << body;
        EXPECT_NE(reply.body.find(R"("err")"), std::string::npos) << body;
    }
    EXPECT_FALSE(cancelled());
    // Bounded head and body.
    EXPECT_EQ(invoke(std::string(5000, ' ')).status, 413);
    EXPECT_EQ(exchange("GET / HTTP/1.1\r\nHost: " + host() + "\r\nX-Fill: " + std::string(3000, 'a') + "\r\n\r\n").status,
              413);
    EXPECT_EQ(exchange("POST /__bridge/invoke HTTP/1.1\r\nHost: " + host() + "\r\nX-Quorvelin-Token: " + kToken +
                       "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
                  .status,
              501);
}

// Without Connection: close the connection stays open, so the read stops at the end of the page
// instead of at a close. The second request then reuses the same socket.
TEST_F(BridgeServerTest, ServesThePageAndKeepsTheConnectionOpen) {
    int fd = connect_to(server_->port());
    ASSERT_GE(fd, 0);
    const std::string get = "GET /history HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
    send_text(fd, get);
    Reply first = parse_reply(read_until(fd, "</div>"));
    EXPECT_EQ(first.status, 200);
    EXPECT_NE(first.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
    EXPECT_NE(first.head.find("Referrer-Policy: no-referrer"), std::string::npos);
    EXPECT_EQ(first.body, "<div id=\"app\"></div>");
    // Same connection, second request.
    send_text(fd, "GET /missing.bin HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(parse_reply(read_until(fd)).status, 404);
    ::close(fd);
}

// The test waits for the connected comment before emitting, so the stream is known to be
// subscribed. Each event is written as event, data and a blank line. emit_json prints 50.0 with
// its decimal point. emit sends its text as given, and the escaped newline inside it keeps the
// data on one line.
TEST_F(BridgeServerTest, EventsStreamToTheTokenHolder) {
    EXPECT_EQ(exchange("GET /__bridge/events?token=wrong HTTP/1.1\r\nHost: " + host() + "\r\n\r\n").status, 403);

    int fd = connect_to(server_->port());
    ASSERT_GE(fd, 0);
    send_text(fd, "GET /__bridge/events?token=" + std::string(kToken) + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    std::string head = read_until(fd, ": connected\n\n");
    EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos);

    server_->emit_json("cut-progress", OrderedJson{{"phase", "tile"}, {"percent", 50.0}});
    server_->emit("image-progress", R"({"message":"a\nb"})");
    std::string events = read_until(fd, "image-progress\ndata: {\"message\":\"a\\nb\"}\n\n");
    EXPECT_NE(events.find("event: cut-progress\ndata: {\"phase\":\"tile\",\"percent\":50.0}\n\n"), std::string::npos);
    EXPECT_NE(events.find("event: image-progress\ndata: {\"message\":\"a\\nb\"}\n\n"), std::string::npos);
    ::close(fd);
}

// A body that is JSON only in part is answered with the reader's own reason.
TEST_F(BridgeServerTest, BodyReadingFailuresGiveTheReadersReason) {
    struct Case {
        std::string body;
        std::string reason;
    };
    const Case cases[] = {
        {R"({"cmd":"cancel_cut","args":{"x":1e400}})", "parse error at line 1, column 37: number overflow parsing '1e400'"},
        {"{\"cmd\":\"cancel_cut\",\"args\":{\"x\":\"\xff\"}}",
         "parse error at line 1, column 34: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; "
         "last read: '\"<FF>'"},
        {R"({"cmd":"cancel_cut","args":{"x":)" + std::string(1000, '[') + std::string(1000, ']') + "}}",
         "parse error at line 1, column 287: nesting deeper than 256 levels"},
        {"[1,2]", "the body must be a JSON object {\"cmd\", \"args\"}"},
    };
    // The reply is compared as parsed JSON, so escaping differences in err do not matter. Failure
    // output shows only the first 40 characters of a body.
    for (const auto& c : cases) {
        Reply reply = invoke(c.body);
        EXPECT_EQ(reply.status, 400) << c.body.substr(0, 40);
        EXPECT_EQ(Json::parse(reply.body), Json({{"err", c.reason}})) << c.body.substr(0, 40);
    }
    EXPECT_FALSE(cancelled());
}

// Only the token holder makes the server take in a body: a request for the page's files that
// announces one is refused on its head, without waiting for the body.
TEST_F(BridgeServerTest, BodiesWithoutTheTokenAreRefusedOnTheHead) {
    // A Content-Length of 4000 without the token gets 413 on the head alone. A Content-Length of 0
    // is accepted, and the page is served.
    Reply reply = exchange("GET / HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 4000\r\n\r\n");
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.body, "request too large\n");
    EXPECT_EQ(exchange("GET / HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n").status,
              200);
}

}  // namespace
}  // namespace quorvelin
