#pragma once
// Who may call the core through the loopback browser mode: the holder of the per-launch
// token, through a loopback Host name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvelin {

// A fresh random token: 32 random bytes from OpenSSL, as 64 lower-case hex digits.
Result<std::string> make_bridge_token();

// Compares in time independent of where the texts differ.
bool token_matches(std::string_view given, std::string_view expected);

// Whether a Host header names this server: "127.0.0.1:PORT" or "localhost:PORT"
// (the name without regard to letter case).
bool host_allowed(std::optional<std::string_view> host, std::uint16_t port);

// "http://127.0.0.1:PORT/?token=TOKEN"
std::string page_address(std::uint16_t port, std::string_view token);

}  // namespace quorvelin
