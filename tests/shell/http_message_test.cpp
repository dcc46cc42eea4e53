// Reading request heads and query parameters.

#include "shell/http_message.h"

#include <gtest/gtest.h>

namespace quorvelin {
namespace {

// Header names match without regard to case, so "HOST" finds both "Host" and "host". single_header
// fails when a header is given twice. Query values are percent-decoded, and a parameter name must
// match whole: "tok" does not match "token".
TEST(HttpMessage, RequestHeads) {
    HttpRequest request;
    ASSERT_TRUE(parse_request_head("GET /__bridge/events?token=ab%63&x=1 HTTP/1.1\r\nHost:  127.0.0.1:9 \r\nhost: x", request));
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/__bridge/events");
    EXPECT_EQ(request.query, "token=ab%63&x=1");
    EXPECT_EQ(request.header_values("HOST").size(), 2u);
    EXPECT_FALSE(request.single_header("Host"));  // given twice
    EXPECT_EQ(query_parameter(request.query, "token"), "abc");
    EXPECT_EQ(query_parameter(request.query, "x"), "1");
    EXPECT_FALSE(query_parameter(request.query, "tok"));

    // These are refused: a version other than HTTP/1.x, a missing version, a doubled space, an
    // absolute-form target, a header without a colon, a space in a header name, a bad method
    // character, and control bytes in the target or a value.
    for (const char* bad : {"GET / HTTP/2.0", "GET /", "GET  / HTTP/1.1", "GET http://x/ HTTP/1.1",
                            "GET / HTTP/1.1\r\nNo colon", "GET / HTTP/1.1\r\nBad Name: x", "G(T / HTTP/1.1",
                            "GET /a\x01 HTTP/1.1", "GET / HTTP/1.1\r\nX: a\x7f"}) {
        HttpRequest r;
        EXPECT_FALSE(parse_request_head(bad, r)) << bad;
    }
}

// HTTP/1.1 keeps the connection unless "Connection: close" is sent, matched without regard to
// case. HTTP/1.0 closes it unless "keep-alive" is asked for.
TEST(HttpMessage, KeepAlive) {
    struct Case {
        const char* head;
        bool keep;
    } cases[] = {
        {"GET / HTTP/1.1", true},
        {"GET / HTTP/1.1\r\nConnection: Close", false},
        {"GET / HTTP/1.0", false},
        {"GET / HTTP/1.0\r\nConnection: keep-alive", true},
    };
    for (const auto& c : cases) {
        HttpRequest r;
        ASSERT_TRUE(parse_request_head(c.head, r));
        EXPECT_EQ(r.keep_alive(), c.keep) << c.head;
    }
}

}  // namespace
}  // namespace quorvelin
