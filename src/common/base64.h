#pragma once
// Base64 (RFC 4648), padded with "=".

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvelin {

// The standard alphabet ("+" and "/").
std::string base64(std::span<const std::uint8_t> bytes);
std::string base64(std::string_view bytes);

// The URL-safe alphabet ("-" and "_" in place of "+" and "/").
std::string base64_url(std::string_view bytes);

}  // namespace quorvelin
