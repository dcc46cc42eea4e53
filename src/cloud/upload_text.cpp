/*
 * Text and digest helpers for publishing. to_lower_text decodes UTF-8 and maps each code point
 * through lower_of, hex_lower writes bytes as hex, and hmac_sha1 and sha1_digest return OpenSSL's
 * raw digest bytes.
 */
#include "cloud/upload_text.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "common/text.h"
#include "common/utf8.h"

namespace quorvelin {

namespace {

// Maps by code-point arithmetic: in most ranges the lower case lies a fixed distance above, 32 for
// ASCII ('A' 0x41 to 0x61). In Latin Extended-A, pairs sit side by side: even upper to odd lower
// (0x100 to 0x101), except the two ranges where the upper case is odd (0x139 to 0x13A).
char32_t lower_of(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;                  // Latin-1
    if (c >= 0x100 && c <= 0x17F) {                                             // Latin Extended-A
        if (c == 0x130) return 'i';
        if (c == 0x178) return 0xFF;
        const bool odd_lower = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        if (c == 0x138 || c == 0x149 || c == 0x17F) return c;
        if (odd_lower) return (c % 2 == 1) ? c + 1 : c;
        return (c % 2 == 0) ? c + 1 : c;
    }
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;                  // Greek
    if (c >= 0x410 && c <= 0x42F) return c + 32;                                // Cyrillic
    // A second Cyrillic block lies 80 above: 0x400 maps to 0x450.
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    return c;
}

}  // namespace

std::string to_lower_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const Utf8Char c = decode_utf8(text, i);
        if (!c.valid) {
            // A byte that does not start a valid sequence is copied alone, and decoding resumes at
            // the next byte.
            out.push_back(text[i]);
            ++i;
            continue;
        }
        append_utf8(out, lower_of(c.code));
        i += c.length;
    }
    return out;
}

std::string hex_lower(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        // High half first: byte 0xA7 gives "a7".
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

std::string hmac_sha1(std::string_view key, std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // On success HMAC sets `length` to the digest size, which is 20 for SHA-1.
    if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
             data.size(), digest, &length) == nullptr) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string sha1_digest(std::string_view data) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), SHA_DIGEST_LENGTH);
}

}  // namespace quorvelin
