/*
 * Implements the server side of minimal HTTP/1.x over a connected socket for the loopback browser
 * mode: parsing a request head into HttpRequest, reading a Content-Length body, writing complete
 * responses and draining a connection before close. HttpConnection keeps one byte buffer per
 * socket. read_request first reads until the blank line that ends the head, parses and erases the
 * head, then takes exactly the declared body bytes, leaving any following bytes in the buffer for
 * the next call. Head and body sizes are bounded by limits_, and transfer encodings are refused
 * rather than decoded.
 */
#include "shell/http_message.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "common/ascii_case.h"
#include "common/http_status.h"
#include "common/text_encoding.h"

namespace quorvelin {
inline namespace loopback_http {

namespace {

// Only spaces and tabs are trimmed, the blanks that may surround a header value.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The HTTP token characters: letters, digits and these symbols; methods and header names must
// consist of them.
bool is_token_char(char c) {
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A tab may appear inside a header value; any other byte below 0x20, or DEL, is refused.
bool has_control_chars(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7f;
    });
}

// A query value: "+" is a blank, then "%XX" escapes.
std::string form_decode(std::string_view s) {
    // The plus is replaced before percent decoding, so an escaped "%2B" stays a literal plus.
    std::string plus_as_space(s);
    for (char& c : plus_as_space) {
        if (c == '+') c = ' ';
    }
    return percent_decode(plus_as_space);
}

}  // namespace

// Header names compare ignoring ASCII case; every matching header counts, in arrival order.
std::vector<std::string_view> HttpRequest::header_values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [key, value] : headers) {
        if (equals_ascii_ignoring_case(key, name)) out.emplace_back(value);
    }
    return out;
}

std::optional<std::string_view> HttpRequest::single_header(std::string_view name) const {
    auto values = header_values(name);
    // Absent and repeated headers both give nothing, so a duplicated Connection header is treated
    // as absent.
    if (values.size() != 1) return std::nullopt;
    return values.front();
}

bool HttpRequest::keep_alive() const {
    auto connection = single_header("Connection");
    // HTTP/1.0 stays open only on an explicit keep-alive and HTTP/1.1 unless told close; a list
    // value such as "keep-alive, Upgrade" matches neither.
    if (version == "HTTP/1.0") return connection && equals_ascii_ignoring_case(*connection, "keep-alive");
    return !(connection && equals_ascii_ignoring_case(*connection, "close"));
}

bool parse_request_head(std::string_view head, HttpRequest& out) {
    auto line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    // A head without CRLF is only the request line, with no headers.
    std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);

    auto sp1 = request_line.find(' ');
    if (sp1 == std::string_view::npos) return false;
    auto sp2 = request_line.find(' ', sp1 + 1);
    // Exactly two spaces are required: "GET / HTTP/1.1" splits into three parts, while a doubled
    // space or a space inside the target is refused.
    if (sp2 == std::string_view::npos || request_line.find(' ', sp2 + 1) != std::string_view::npos) return false;
    out.method = std::string(request_line.substr(0, sp1));
    out.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    out.version = std::string(request_line.substr(sp2 + 1));
    if (out.method.empty() || !std::all_of(out.method.begin(), out.method.end(), is_token_char)) return false;
    if (out.version != "HTTP/1.1" && out.version != "HTTP/1.0") return false;
    // Only targets starting with '/' are accepted, so absolute URLs and "*" fail.
    if (out.target.empty() || out.target.front() != '/' || has_control_chars(out.target)) return false;
    auto question = out.target.find('?');
    out.path = out.target.substr(0, question);
    // "/api?x=1" gives path "/api" and query "x=1"; without '?' the query is empty.
    out.query = question == std::string::npos ? std::string() : out.target.substr(question + 1);

    out.headers.clear();
    while (!rest.empty()) {
        auto end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
        auto colon = line.find(':');
        // A line without a colon, or with an empty name, fails the whole request; a folded
        // continuation line fails at the name check below, as a blank is not a token character.
        if (colon == std::string_view::npos || colon == 0) return false;
        std::string_view name = line.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), is_token_char)) return false;
        std::string_view value = trim_blanks(line.substr(colon + 1));
        if (has_control_chars(value)) return false;
        out.headers.emplace_back(std::string(name), std::string(value));
    }
    return true;
}

std::optional<std::string> query_parameter(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        auto eq = pair.find('=');
        // Names are decoded before comparison and the first match wins: in "a=1&b=x+y%21", name
        // "b" gives "x y!", and a bare "b" with no '=' gives an empty string.
        if (form_decode(pair.substr(0, eq)) != name) continue;
        return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    }
    return std::nullopt;
}

bool HttpConnection::fill() {
    char chunk[16 * 1024];
    for (;;) {
        // Returns true as soon as one recv appends any bytes; end of stream, or any error other
        // than EINTR, gives false.
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

ReadOutcome HttpConnection::read_request(HttpRequest& out) {
    const ReadOutcome head = read_head(out);
    return head == ReadOutcome::request ? read_body(out) : head;
}

ReadOutcome HttpConnection::read_head(HttpRequest& out) {
    std::size_t head_end;
    for (;;) {
        head_end = buffer_.find("\r\n\r\n");
        if (head_end != std::string::npos) break;
        // The limit is checked before each fill, so the buffer can pass it by up to one chunk
        // before being refused.
        if (buffer_.size() > limits_.max_head_bytes) return ReadOutcome::too_large;
        // A peer closing with nothing buffered ends cleanly between requests; a partial head is a
        // bad request.
        if (!fill()) return buffer_.empty() ? ReadOutcome::closed : ReadOutcome::bad_request;
    }
    // The terminator may arrive in a chunk that carries the head past the limit, so the head's
    // length is checked again.
    if (head_end > limits_.max_head_bytes) return ReadOutcome::too_large;
    if (!parse_request_head(std::string_view(buffer_).substr(0, head_end), out)) return ReadOutcome::bad_request;
    // Removes the head and its four-byte terminator; any following bytes stay for the body.
    buffer_.erase(0, head_end + 4);
    return ReadOutcome::request;
}

ReadOutcome HttpConnection::read_body(HttpRequest& out) {
    // Any Transfer-Encoding header is refused, since only Content-Length framing is read.
    if (!out.header_values("Transfer-Encoding").empty()) return ReadOutcome::unsupported;
    std::size_t length = 0;
    auto lengths = out.header_values("Content-Length");
    if (lengths.size() > 1) return ReadOutcome::bad_request;
    if (lengths.size() == 1) {
        std::string_view text = lengths.front();
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
        // from_chars refuses signs and blanks, the end check refuses trailing text such as
        // "12abc", and with no header at all the body is empty.
        if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return ReadOutcome::bad_request;
        if (length > limits_.max_body_bytes) return ReadOutcome::too_large;
    }
    while (buffer_.size() < length) {
        // A peer closing before the whole body arrives gives a bad request.
        if (!fill()) return ReadOutcome::bad_request;
    }
    out.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return ReadOutcome::request;
}

bool HttpConnection::send_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE; MSG_DONTWAIT makes a full buffer
        // return EAGAIN, so the loop polls instead of blocking inside send.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        // The socket's buffer is full: wait for the peer to take bytes (or for a shutdown).
        pollfd writable{fd_, POLLOUT, 0};
        // Waits with no timeout; an interrupted poll just retries the send.
        if (::poll(&writable, 1, -1) < 0 && errno != EINTR) return false;
    }
    return true;
}

std::string http_response(int status, std::string_view content_type, std::string_view body, bool keep_alive,
                          std::string_view extra_headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
    if (!content_type.empty()) out += "Content-Type: " + std::string(content_type) + "\r\n";
    // Content-Length is sent on every response, so the peer can find where each ends on a
    // kept-alive connection; each header in extra_headers must end with its own CRLF.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Cache-Control: no-store\r\n";
    out += "X-Content-Type-Options: nosniff\r\n";
    out += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    out += extra_headers;
    out += "\r\n";
    out += body;
    return out;
}

void drain_before_close(int fd, std::size_t limit) {
    ::shutdown(fd, SHUT_WR);
    timeval moment{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &moment, sizeof moment);
    char sink[16 * 1024];
    for (std::size_t total = 0; total < limit;) {
        const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
}

}  // namespace loopback_http
}  // namespace quorvelin
