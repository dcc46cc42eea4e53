#pragma once
// The one HTTPS client of every outside service (object storage, place search, updates), on
// libcurl. TLS verification is always on (the CA_FILE setting names a CA bundle; empty means the
// system's). Redirects are never followed unless the request allows them, each target being
// checked first. Only https addresses are spoken. Nothing is logged; error texts never carry
// the request's query, headers or body. The request carries the caller's headers and none of
// libcurl's optional ones ("Accept: */*", "Expect: 100-continue").
//
// One `HttpsClient` owns one libcurl handle, so consecutive requests to one host reuse one
// kept-alive connection. A client is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/https_init.h"

namespace quorvelin {

struct HttpHeader {
    std::string name;
    std::string value;
};

// Receives the response body as it arrives; returning false aborts the transfer (the request
// then fails; the caller keeps its own reason for stopping).
using BodySink = std::function<bool(std::string_view chunk)>;

// Fills `buffer` with up to `capacity` (> 0) bytes of a request body, starting `offset` bytes
// into it, and says how many it gave (at least one); nothing when the body cannot be read,
// which aborts the transfer (the request then fails; the caller keeps its own reason). The body
// is asked for by offset, so that it can be sent again from its start.
using BodyReader = std::function<std::optional<std::size_t>(std::uint64_t offset, char* buffer, std::size_t capacity)>;

// Asked before a redirect is followed, with the absolute target address; false refuses it.
using RedirectCheck = std::function<bool(const std::string& url)>;

struct HttpRequest {
    std::string method = "GET";  // "GET", "POST", "PUT"
    std::string url;             // sent as given: "." and ".." segments are not normalised
    std::vector<HttpHeader> headers;
    std::string body;            // sent when not empty (or when method is POST/PUT)

    // A body streamed instead of `body`: `body_size` bytes asked of `body_reader` piece by
    // piece as they are sent, its length announced (never in chunks), so that a request holds
    // a few buffers whatever the body's size. When libcurl must send the body again (a kept-
    // alive connection found closed; a redirect followed with its body) it is read again from
    // offset 0.
    BodyReader body_reader;
    std::uint64_t body_size = 0;

    long connect_timeout_ms = 15000;  // 0: libcurl's default
    long total_timeout_ms = 0;        // whole transfer; 0: none
    long idle_timeout_s = 0;          // abort when no byte moves for this long; 0: none

    // Largest body kept in HttpResponse::body; a longer body fails the request with
    // "response body too large". 0: no limit. Ignored when `sink` is set.
    std::size_t max_body_bytes = 0;

    // Redirects followed at most; each target must pass `redirect_allowed` (without one, every
    // redirect is refused). 0: none followed, the 3xx response itself is returned. A redirect
    // to another scheme, host or port drops the Authorization, Cookie and Host headers.
    int max_redirects = 0;
    RedirectCheck redirect_allowed;

    // When set, the body of the final response goes here instead of HttpResponse::body. The
    // sink sees only bodies of the final (non-redirect) response.
    BodySink sink;
    // Called once with the final response's status and headers as soon as its head is
    // complete, before any body byte is awaited (e.g. to read Content-Length): a reply whose
    // body then stalls or breaks off has still reported its head.
    std::function<void(long status, const std::vector<HttpHeader>& headers)> on_head;
};

struct HttpResponse {
    long status = 0;
    std::vector<HttpHeader> headers;  // of the final response, in order; names as received
    std::string body;
    std::string url;                  // the address finally answered (after redirects)

    // First header of that name, compared ASCII case-insensitively; nullptr when absent.
    const std::string* header(std::string_view name) const;
};

class HttpsClient {
public:
    HttpsClient();
    ~HttpsClient();
    HttpsClient(const HttpsClient&) = delete;
    HttpsClient& operator=(const HttpsClient&) = delete;

    // Sends one request and waits for the whole response. Any HTTP status is a success here;
    // failures are transport failures (connect, TLS, time-out, reset, too-large body, a refused
    // or exceeded redirect), as one text.
    Result<HttpResponse> send(const HttpRequest& request);

    // False when libcurl could not make the handle (every send then fails).
    bool ready() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// An absolute address as libcurl itself reads it when sending, to check that an address built
// from settings names the host it was meant to.
struct UrlAuthority {
    std::string scheme;     // lower case
    std::string host;       // as written in the address
    std::string port;       // as written; empty when the address names none
    bool has_user = false;  // user information ("name@" or "name:password@") is present
};
// Nothing when libcurl cannot read the text as an absolute address.
std::optional<UrlAuthority> url_authority(const std::string& url);

}  // namespace quorvelin
