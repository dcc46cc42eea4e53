#pragma once
// A small HTTP/1.1 reader and writer for the loopback browser mode: one request at a time per
// connection, bounded head and body sizes, bodies by Content-Length only.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvelin {
// The server side's own names: an inline namespace keeps them apart, at link time, from the
// HTTPS client's records of the same names (platform/https_client.h), which the same
// executable holds too.
inline namespace loopback_http {

struct HttpRequest {
    std::string method;
    std::string target;   // as sent: path and query
    std::string path;     // target up to "?"
    std::string query;    // after "?", without it
    std::string version;  // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent
    std::string body;

    // Values of every header named `name` (case-insensitive).
    std::vector<std::string_view> header_values(std::string_view name) const;
    // The one header named `name`; empty when absent or given more than once.
    std::optional<std::string_view> single_header(std::string_view name) const;
    // Whether the connection stays open after the reply.
    bool keep_alive() const;
};


struct HttpLimits {
    std::size_t max_head_bytes = 16 * 1024;
    std::size_t max_body_bytes = 64 * 1024 * 1024;
};

// Parses the request line and the header lines (the head without its closing blank line).
// Returns false on any malformed line.
bool parse_request_head(std::string_view head, HttpRequest& out);

// The value of the query parameter `name` (percent-decoded), if present.
std::optional<std::string> query_parameter(std::string_view query, std::string_view name);

enum class ReadOutcome { request, closed, bad_request, too_large, unsupported };

// One client socket. Reads requests one after another (bytes of the next request stay
// buffered) and writes whole replies. It waits as long as the peer makes it: the server's time
// limits end a wait by shutting the socket down (shell/connection_admission.h).
class HttpConnection {
public:
    HttpConnection(int fd, HttpLimits limits) : fd_(fd), limits_(limits) {}

    ReadOutcome read_request(HttpRequest& out);
    // The two halves of read_request, so that a request can be refused on its head alone,
    // before any of its body is taken in.
    ReadOutcome read_head(HttpRequest& out);
    ReadOutcome read_body(HttpRequest& out);
    // Writes all of `bytes`; false when the peer has gone (or the socket was shut down).
    bool send_all(std::string_view bytes);

private:
    bool fill();  // reads more bytes; false when the peer has ended

    int fd_;
    HttpLimits limits_;
    std::string buffer_;
};

// A whole reply with Content-Length. `extra_headers` are complete "Name: value\r\n" lines.
std::string http_response(int status, std::string_view content_type, std::string_view body, bool keep_alive,
                          std::string_view extra_headers = {});

// After a refusal has been sent on `fd`: stops sending, then takes in (and drops) what the peer
// is still sending, at most `limit` bytes and for a moment after each piece, so that closing
// does not reset the connection before the peer has read the refusal.
void drain_before_close(int fd, std::size_t limit);

}  // namespace loopback_http
}  // namespace quorvelin
