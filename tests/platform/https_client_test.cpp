/*
 * Drives HttpsClient against a local Python HTTPS echo server that is started once for the whole
 * suite, and checks both what goes on the wire and what comes back. Each fixture object points
 * QUORVELIN_CA_FILE at the server's CA so that verification can succeed. After each test, TearDown
 * asks the server to let go of any reply it left stalled. Most tests judge the client from the
 * server's side: its JSON echo of method, path, headers, body and a connection identifier is read
 * through echo_of and header_of. A separate table test checks reason_phrase.
 */
#include "platform/https_client.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/ascii_case.h"
#include "common/http_status.h"
#include "fixtures/python_server.h"

namespace quorvelin {
namespace {

using test::PythonServer;
using test::ScopedEnv;

class HttpsClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Called once, before any HttpsClient of the suite is made.
        https_global_init();
        // Shared by every test of the suite through the static pointer, and freed in
        // TearDownTestSuite.
        server = new PythonServer("https_echo_server.py");
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    // The server's stalled replies (which end only when their client gives up) are let go.
    void TearDown() override {
        // A fresh client, so the release does not depend on what the test left its own client in;
        // 204 confirms the server took it.
        HttpsClient client;
        HttpRequest release;
        release.url = url("/release");
        auto released = client.send(release);
        ASSERT_TRUE(released) << released.error();
        EXPECT_EQ(released->status, 204);
    }

    static inline PythonServer* server = nullptr;
    // This member initializer runs when gtest builds each test object, which is after
    // SetUpTestSuite, so server is already set here.
    ScopedEnv ca{"QUORVELIN_CA_FILE", server->ca_file()};

    std::string url(const std::string& path, const std::string& host = "localhost") const {
        return "https://" + host + ":" + server->port_text() + path;
    }
    static nlohmann::json echo_of(const HttpResponse& response) { return nlohmann::json::parse(response.body); }
    // The echo lists headers as [name, value] pairs. Names are lowered before comparing, so the
    // caller must pass a lowercase name. The first match wins, and "<absent>" marks that no pair
    // matched.
    static std::string header_of(const nlohmann::json& echo, const std::string& name) {
        for (const auto& h : echo["headers"]) {
            if (ascii_lower(h[0].get<std::string>()) == name) return h[1];
        }
        return "<absent>";
    }
};

TEST_F(HttpsClientTest, SendsRequestsAsGivenOnOneKeptConnection) {
    HttpsClient client;
    HttpRequest get;
    // Dot segments, an encoded slash and an encoded space must reach the server byte for byte.
    get.url = url("/echo/a/../b/./c%2Fd%20e?x=1&y=%2F");
    get.headers = {{"X-First", "1"}, {"X-Second", "two words"}};
    auto first = client.send(get);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->status, 200);
    const auto e1 = echo_of(*first);
    EXPECT_EQ(e1["method"], "GET");
    EXPECT_EQ(e1["path"], "/echo/a/../b/./c%2Fd%20e?x=1&y=%2F");  // no "." / ".." normalisation
    EXPECT_EQ(header_of(e1, "x-first"), "1");
    EXPECT_EQ(header_of(e1, "x-second"), "two words");
    // With no Host given, it comes from the URL's host and port.
    EXPECT_EQ(header_of(e1, "host"), "localhost:" + server->port_text());
    // The lookup ignores case and returns a pointer, null when there is no such header.
    EXPECT_EQ(*first->header("CONTENT-TYPE"), "application/json");
    EXPECT_EQ(first->header("x-missing"), nullptr);

    HttpRequest put;
    put.method = "PUT";
    put.url = url("/echo/object");
    put.headers = {{"Host", "localhost:" + server->port_text()}, {"Content-Type", "image/png"}};
    // 3 << 20 is 3,145,728 bytes, so with the 8-byte prefix the body is 3,145,736 bytes.
    put.body = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3 << 20, 'p');  // above libcurl's Expect threshold
    auto second = client.send(put);
    ASSERT_TRUE(second) << second.error();
    const auto e2 = echo_of(*second);
    EXPECT_EQ(e2["method"], "PUT");
    EXPECT_EQ(header_of(e2, "content-type"), "image/png");
    EXPECT_EQ(header_of(e2, "content-length"), std::to_string(put.body.size()));
    // The large body goes with a fixed length, not chunked, and without waiting for a
    // 100-continue.
    EXPECT_EQ(header_of(e2, "transfer-encoding"), "<absent>");
    EXPECT_EQ(header_of(e2, "expect"), "<absent>");
    EXPECT_EQ(e2["bodyLength"], put.body.size());

    HttpRequest post;
    post.method = "POST";
    post.url = url("/echo/form");
    post.body = "a=1";
    auto third = client.send(post);
    ASSERT_TRUE(third) << third.error();
    const auto e3 = echo_of(*third);
    EXPECT_EQ(e3["method"], "POST");
    EXPECT_EQ(e3["body"], "a=1");
    // A body alone gets no default content type.
    EXPECT_EQ(header_of(e3, "content-type"), "<absent>");  // nothing added that the caller did not ask for

    // All three went over the first connection.
    EXPECT_EQ(e1["connection"], e2["connection"]);
    // Equal connection ids show keep-alive held across the GET, the 3 MiB PUT and the POST.
    EXPECT_EQ(e1["connection"], e3["connection"]);

    // A second client opens its own connection.
    HttpsClient other;
    // The same request object is sent, so only the client differs from the first send.
    auto fourth = other.send(get);
    ASSERT_TRUE(fourth) << fourth.error();
    EXPECT_NE(echo_of(*fourth)["connection"], e1["connection"]);
}

TEST_F(HttpsClientTest, AnyStatusIsAResponse) {
    HttpsClient client;
    // 614 is outside every standard class, yet it still comes back as a response, not as an error.
    for (long status : {201L, 404L, 500L, 614L}) {
        HttpRequest r;
        r.url = url("/status/" + std::to_string(status));
        auto response = client.send(r);
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->status, status);
        EXPECT_EQ(response->body, "body-" + std::to_string(status));
    }
}

TEST_F(HttpsClientTest, RedirectsFollowOnlyWhenAllowedAndChecked) {
    const std::string target = url("/echo/target?k=v");
    // Percent-encoded so the full URL fits in the ?to= query value.
    const std::string encoded_target = "https%3A%2F%2Flocalhost%3A" + server->port_text() + "%2Fecho%2Ftarget%3Fk%3Dv";
    const std::string other_host_target = "https%3A%2F%2Fecho.localhost%3A" + server->port_text() + "%2Fecho%2Fother";
    const auto allow_all = [](const std::string&) { return true; };

    struct Case {
        std::string name;
        std::string method;
        std::string path;
        int max_redirects;
        bool checked;
        long status;        // of the answer, when one comes
        std::string echoed_method;
        std::string error;  // when it fails
    };
    // max_redirects 0 means a 3xx is returned as it is. With no redirect_allowed callback, a
    // redirect is refused even when max_redirects allows one. The "too many" row chains a 301 to a
    // 302, which needs two hops against a limit of 1.
    const Case cases[] = {
        {"not followed by default", "GET", "/redirect/302?to=" + encoded_target, 0, true, 302, "", ""},
        {"followed when allowed", "GET", "/redirect/302?to=" + encoded_target, 1, true, 200, "GET", ""},
        {"303 turns a PUT into a GET", "PUT", "/redirect/303?to=" + encoded_target, 1, true, 200, "GET", ""},
        {"307 keeps the PUT", "PUT", "/redirect/307?to=" + encoded_target, 1, true, 200, "PUT", ""},
        {"refused without a check", "GET", "/redirect/302?to=" + encoded_target, 1, false, 0, "", "redirect refused"},
        {"too many", "GET",
         "/redirect/301?to=" + std::string("https%3A%2F%2Flocalhost%3A") + server->port_text() +
             "%2Fredirect%2F302%3Fto%3D" + encoded_target,
         1, true, 0, "", "too many redirects"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsClient client;
        HttpRequest r;
        r.method = c.method;
        r.url = url(c.path);
        // The PUT carries a body so the echo shows whether a 307 keeps it and whether a 303 drops
        // it.
        r.body = c.method == "PUT" ? "payload" : "";
        r.max_redirects = c.max_redirects;
        std::vector<std::string> asked;
        if (c.checked) {
            // Records each absolute URL the client asks about before following it.
            r.redirect_allowed = [&](const std::string& u) {
                asked.push_back(u);
                return allow_all(u);
            };
        }
        auto response = client.send(r);
        if (!c.error.empty()) {
            ASSERT_FALSE(response);
            EXPECT_EQ(response.error(), c.error);
            continue;
        }
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->status, c.status);
        // Only the unfollowed row answers 302, and since it has max_redirects 0 the check is never
        // consulted.
        if (c.status == 302) {
            EXPECT_EQ(*response->header("location"), target);
            EXPECT_TRUE(asked.empty());
        } else {
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0], target);
            // response->url reports the URL that gave the final answer, not the one first asked.
            EXPECT_EQ(response->url, target);
            const auto echo = echo_of(*response);
            EXPECT_EQ(echo["method"], c.echoed_method);
            EXPECT_EQ(echo["path"], "/echo/target?k=v");
            // A 303 changes the method to GET and drops the body as well.
            EXPECT_EQ(echo["body"], c.echoed_method == "PUT" ? "payload" : "");
        }
    }

    // A redirect to another host loses the credentials of the first.
    HttpsClient client;
    HttpRequest r;
    r.url = url("/redirect/302?to=" + other_host_target);
    r.headers = {{"Authorization", "token-for-the-first-host"},
                 {"Host", "localhost:" + server->port_text()},
                 {"X-Plain", "kept"}};
    // The limit is 2 although only one hop is needed, so the outcome turns on the host change, not
    // on the limit.
    r.max_redirects = 2;
    r.redirect_allowed = allow_all;
    auto response = client.send(r);
    ASSERT_TRUE(response) << response.error();
    const auto echo = echo_of(*response);
    EXPECT_EQ(header_of(echo, "authorization"), "<absent>");
    EXPECT_EQ(header_of(echo, "x-plain"), "kept");
    // The caller's own Host is replaced by the new host, while plain headers pass on unchanged.
    EXPECT_EQ(header_of(echo, "host"), "echo.localhost:" + server->port_text());
}

TEST_F(HttpsClientTest, BodyLimitSinkAndHead) {
    HttpsClient client;
    HttpRequest r;
    r.url = url("/bytes/5000");
    r.max_body_bytes = 4999;
    // A 5000-byte body against a 4999 limit fails, and the next send with 5000 succeeds, so the
    // limit is inclusive.
    auto refused = client.send(r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "response body too large");

    r.max_body_bytes = 5000;
    auto kept = client.send(r);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->body, std::string(5000, 'x'));

    // A sink takes the body in pieces; the head is reported once before the first piece.
    std::string received;
    std::vector<std::string> order;
    r.max_body_bytes = 10;  // not applied to a sink
    r.on_head = [&](long status, const std::vector<HttpHeader>& headers) {
        // The second number is 1 when the head carried any header.
        order.push_back("head " + std::to_string(status) + " " + std::to_string(headers.size() > 0));
    };
    r.sink = [&](std::string_view chunk) {
        // Only the first piece adds "body", so order shows the head came once and came before any
        // body byte.
        if (received.empty()) order.push_back("body");
        received.append(chunk);
        return true;
    };
    auto sunk = client.send(r);
    ASSERT_TRUE(sunk) << sunk.error();
    EXPECT_EQ(received.size(), 5000u);
    // With a sink, the response keeps no copy of the body.
    EXPECT_TRUE(sunk->body.empty());
    EXPECT_EQ(order, (std::vector<std::string>{"head 200 1", "body"}));

    // A sink that stops ends the request with a failure.
    r.sink = [](std::string_view) { return false; };
    EXPECT_FALSE(client.send(r));
}

// A streamed body is asked for piece by piece as it is sent, with its length announced and no
// chunks; when libcurl sends it again (here: the server closes a kept-alive connection on the
// request without an answer, and libcurl tries once more on a new one) it is read again from its
// start; a body that cannot be read ends the request with a failure.
TEST_F(HttpsClientTest, AStreamedBodyIsReadAsItIsSentAndAgainFromItsStart) {
    std::string body(3 * 1024 * 1024 + 17, ' ');
    // A pattern that shifts every 4096 bytes, so a piece read from the wrong offset changes the
    // content. Index 0 gives 'a' and index 1 gives 'h'.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    int from_start = 0;         // reads asked from offset 0
    std::size_t largest = 0;    // the largest piece asked for
    std::uint64_t fail_at = 0;  // 0: never fails
    HttpRequest r;
    r.body_size = body.size();
    r.body_reader = [&](std::uint64_t offset, char* buffer, std::size_t capacity) -> std::optional<std::size_t> {
        // Checked before counting, so a failing read is never counted as a read from the start.
        if (fail_at != 0 && offset >= fail_at) return std::nullopt;
        if (offset == 0) ++from_start;
        largest = std::max(largest, capacity);
        // At most 10000 bytes per call, so the client has to come back with growing offsets until
        // body_size is reached.
        const std::size_t n = std::min<std::size_t>({capacity, 10000, body.size() - offset});  // short pieces
        body.copy(buffer, n, offset);
        return n;
    };
    HttpsClient client;
    for (const char* method : {"PUT", "POST"}) {
        SCOPED_TRACE(method);
        r.method = method;
        r.url = url("/echo/streamed");
        from_start = 0;
        auto response = client.send(r);
        ASSERT_TRUE(response) << response.error();
        const auto echo = echo_of(*response);
        EXPECT_EQ(echo["method"], method);
        EXPECT_EQ(echo["bodyLength"], body.size());
        EXPECT_TRUE(echo["body"] == body);
        EXPECT_EQ(header_of(echo, "content-length"), std::to_string(body.size()));
        EXPECT_EQ(header_of(echo, "transfer-encoding"), "<absent>");
        EXPECT_EQ(header_of(echo, "expect"), "<absent>");
        EXPECT_EQ(header_of(echo, "content-type"), "<absent>");
        // One read at offset 0 per send means the body went through once, in order.
        EXPECT_EQ(from_start, 1);
        // Shows the client never asked for the body in one large buffer.
        EXPECT_LT(largest, body.size() / 8);
    }

    // Sent again on a new connection after the kept one was closed on it: read from its start.
    HttpRequest plain;
    plain.url = url("/echo/before");
    // Leaves a kept connection behind, which the server then closes on /dropreused without
    // answering.
    auto first = client.send(plain);
    ASSERT_TRUE(first) << first.error();
    const auto before = echo_of(*first);
    r.url = url("/dropreused");
    from_start = 0;
    auto again = client.send(r);
    ASSERT_TRUE(again) << again.error();
    // The retry on a new connection read the body again from offset 0.
    EXPECT_EQ(from_start, 2);
    const auto echo = echo_of(*again);
    EXPECT_NE(echo["connection"], before["connection"]);
    EXPECT_TRUE(echo["body"] == body);

    // A piece that cannot be read ends the request.
    r.url = url("/echo/broken");
    // Reads from 1 MiB on fail; fail_at stays set because nothing after this part sends a body.
    fail_at = 1024 * 1024;
    auto broken = client.send(r);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "the request body could not be read");
}

TEST_F(HttpsClientTest, TheHeadIsReportedWhenItEnds) {
    // The head states 100 bytes and then nothing comes until the test ends: the time-out ends it.
    HttpsClient client;
    HttpRequest r;
    r.url = url("/headstall");
    r.idle_timeout_s = 1;
    std::vector<long> heads;
    bool body_seen = false;
    r.on_head = [&](long status, const std::vector<HttpHeader>& headers) {
        heads.push_back(status);
        bool has_length = false;
        // The name is compared exactly, as the server sent it.
        for (const auto& h : headers) has_length = has_length || h.name == "Content-Length";
        EXPECT_TRUE(has_length);
    };
    r.sink = [&](std::string_view) {
        body_seen = true;
        return true;
    };
    auto response = client.send(r);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), "no data moved for 1 s: timed out");
    // The head was reported once, even though the transfer then failed.
    EXPECT_EQ(heads, std::vector<long>{200});
    EXPECT_FALSE(body_seen);
}

TEST_F(HttpsClientTest, NoAcceptHeaderUnlessAsked) {
    HttpsClient client;
    HttpRequest r;
    r.url = url("/echo/accept");
    auto plain = client.send(r);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(header_of(echo_of(*plain), "accept"), "<absent>");
    r.method = "PUT";
    r.body = "x";
    auto put = client.send(r);
    ASSERT_TRUE(put) << put.error();
    // A PUT with a body gets no Accept either; only the caller's own Accept is sent.
    EXPECT_EQ(header_of(echo_of(*put), "accept"), "<absent>");
    r.headers = {{"Accept", "application/json"}};
    auto asked = client.send(r);
    ASSERT_TRUE(asked) << asked.error();
    EXPECT_EQ(header_of(echo_of(*asked), "accept"), "application/json");
}

// The server sends a head and 4 bytes of a longer body, then nothing until the test ends: only
// the idle time-out can end the transfer. The whole-transfer limit is there only so that a
// broken idle time-out fails the test with libcurl's own text instead of hanging it.
TEST_F(HttpsClientTest, IdleTimeoutEndsAStalledTransfer) {
    HttpsClient client;
    HttpRequest r;
    r.url = url("/stall");
    r.idle_timeout_s = 1;
    // 120000 ms is two minutes, far above the 1 s idle limit.
    r.total_timeout_ms = 120000;
    std::string received;
    r.sink = [&](std::string_view chunk) {
        received += chunk;
        return true;
    };
    auto response = client.send(r);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), "no data moved for 1 s: timed out");
    // The partial body reached the sink before the time-out ended the transfer.
    EXPECT_EQ(received, "abcd");
}

TEST_F(HttpsClientTest, VerifiesTheServerAndKeepsSecretsOutOfErrors) {
    HttpRequest r;
    r.url = url("/echo/x?token=QUERY-SECRET-1234");
    r.headers = {{"Authorization", "HEADER-SECRET-5678"}};
    r.body = "BODY-SECRET-9012";
    r.method = "POST";
    {
        // The system's roots do not know the test CA.
        ScopedEnv no_ca("QUORVELIN_CA_FILE", "");
        HttpsClient client;
        auto untrusted = client.send(r);
        ASSERT_FALSE(untrusted);
        EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();
    }
    {
        // A name the certificate does not hold.
        HttpsClient client;
        HttpRequest other = r;
        // Only failure is asserted here, not the error text.
        other.url = url("/echo/x?token=QUERY-SECRET-1234", "unnamed.localhost");
        auto wrong_name = client.send(other);
        ASSERT_FALSE(wrong_name);
    }

    std::vector<std::string> errors;
    HttpsClient client;
    // A dropped connection and a stalled reply give two different failures; the 1 s idle limit
    // keeps the stall short.
    for (const char* path : {"/drop?token=QUERY-SECRET-1234", "/stall?token=QUERY-SECRET-1234"}) {
        HttpRequest failing = r;
        failing.url = url(std::string(path));
        failing.idle_timeout_s = 1;
        auto response = client.send(failing);
        ASSERT_FALSE(response) << path;
        errors.push_back(response.error());
    }
    HttpRequest plain = r;
    plain.url = "http://localhost:" + server->port_text() + "/echo?token=QUERY-SECRET-1234";
    auto insecure = client.send(plain);
    ASSERT_FALSE(insecure);  // only HTTPS is spoken
    errors.push_back(insecure.error());
    HttpRequest closed = r;
    // Port 1 on loopback is taken as closed, so the connection is refused.
    closed.url = "https://localhost:1/echo?token=QUERY-SECRET-1234";
    auto refused = client.send(closed);
    ASSERT_FALSE(refused);
    errors.push_back(refused.error());
    for (const auto& e : errors) {
        EXPECT_FALSE(e.empty());
        // "token=" is checked as well, so no part of the query string may leak.
        for (const char* secret : {"QUERY-SECRET", "HEADER-SECRET", "BODY-SECRET", "token="}) {
            EXPECT_EQ(e.find(secret), std::string::npos) << e;
        }
    }
}

TEST(ReasonPhrase, StandardPhrasesAndUnknownCodes) {
    const std::pair<long, std::string_view> cases[] = {
        {200, "OK"},
        {204, "No Content"},
        {301, "Moved Permanently"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {413, "Payload Too Large"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {503, "Service Unavailable"},
        {579, "<unknown status code>"},
        {614, "<unknown status code>"},
        {0, "<unknown status code>"},
    };
    // 579 and 614 are unknown, and so is 0.
    for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

}  // namespace
}  // namespace quorvelin
