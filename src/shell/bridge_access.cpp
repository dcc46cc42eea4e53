/*
 * Creates and checks the per-launch bridge token, checks Host headers against loopback names, and
 * builds the page address that hands the token to the browser.
 */
#include "shell/bridge_access.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "common/ascii_case.h"

namespace quorvelin {

Result<std::string> make_bridge_token() {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        return make_error(std::string("no random bytes for the bridge token: ") + text);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // High nibble first: byte 0xA7 becomes "a7".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

bool token_matches(std::string_view given, std::string_view expected) {
    // An empty expected token never matches, so an unset token admits no one; unequal lengths fail
    // before the compare.
    if (expected.empty() || given.size() != expected.size()) return false;
    return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

bool host_allowed(std::optional<std::string_view> host, std::uint16_t port) {
    if (!host) return false;
    const std::string suffix = std::string(":").append(std::to_string(port));
    // For port 8080, "localhost:8080" leaves "localhost"; a bare ":8080" or "localhost:80800"
    // fails here.
    if (host->size() <= suffix.size() || !host->ends_with(suffix)) return false;
    const std::string name = ascii_lower(host->substr(0, host->size() - suffix.size()));
    return name == "127.0.0.1" || name == "localhost";
}

std::string page_address(std::uint16_t port, std::string_view token) {
    return "http://127.0.0.1:" + std::to_string(port) + "/?token=" + std::string(token);
}

}  // namespace quorvelin
