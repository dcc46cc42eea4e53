#pragma once
// A plain client of the browser mode's bridge for the tests: a loopback socket, the request
// written as given, the reply read as it comes.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvelin::testing {

inline constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// How long a test waits for something that must happen before it gives up and fails.
inline constexpr auto kGiveUp = std::chrono::seconds(30);

// A client socket; `receive_buffer` (bytes, 0 for the default) is set before connecting. A read
// that finds nothing within kGiveUp fails the test rather than hang it.
inline int connect_to(std::uint16_t port, int receive_buffer = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    timeval timeout{kGiveUp.count(), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

inline void send_text(int fd, const std::string& text) {
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Reads until `stop` appears or the peer closes.
inline std::string read_until(int fd, std::string_view stop = {}) {
    std::string out;
    char buffer[4096];
    for (;;) {
        if (!stop.empty() && out.find(stop) != std::string::npos) return out;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

struct Reply {
    int status = 0;
    std::string head;
    std::string body;
};

inline Reply parse_reply(const std::string& raw) {
    Reply out;
    auto end = raw.find("\r\n\r\n");
    out.head = raw.substr(0, end);
    out.body = end == std::string::npos ? "" : raw.substr(end + 4);
    if (raw.size() > 12) out.status = std::stoi(raw.substr(9, 3));
    return out;
}


}  // namespace quorvelin::testing
