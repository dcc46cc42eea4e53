// The browser mode's request reading: heads and bodies from a socket, the Host and token
// checks, the query and the call body's JSON, as the bridge server reads them.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json_text.h"
#include "common/json_write.h"
#include "shell/bridge_access.h"
#include "shell/http_message.h"

using namespace quorvelin;

namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

void look_at(const HttpRequest& request) {
    (void)host_allowed(request.single_header("Host"), 8080);
    if (auto token = request.single_header("X-Quorvelin-Token")) (void)token_matches(*token, kToken);
    if (auto token = query_parameter(request.query, "token")) (void)token_matches(*token, kToken);
    (void)request.keep_alive();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 64 * 1024) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    {
        HttpRequest request;
        if (parse_request_head(bytes, request)) look_at(request);
    }

    // The same bytes as a connection's stream: requests one after another until it ends.
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    int buffer = 256 * 1024;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fds[1], data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    // The writing end is shut down above, so every read ends at the stream's end.
    HttpConnection connection(fds[0], HttpLimits{4096, 16 * 1024});
    for (int i = 0; i < 32; ++i) {
        HttpRequest request;
        if (connection.read_head(request) != ReadOutcome::request) break;
        look_at(request);
        if (connection.read_body(request) != ReadOutcome::request) break;
        auto call = parse_json(request.body);
        if (call && call->is_object()) {
            if (auto cmd = call->find("cmd"); cmd != call->end() && cmd->is_string()) (void)cmd->get<std::string>();
            (void)write_json(*call);
        }
    }
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
}
