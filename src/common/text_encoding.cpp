/*
 * Converts between raw bytes and percent-encoded text, and repairs byte strings into valid UTF-8;
 * each function builds a new string in one pass over its input, reserving room up front.
 */
#include "common/text_encoding.h"

#include "common/utf8.h"

namespace quorvelin {

namespace {

// Value of a hex digit of either case, or -1 for any other character.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' with two hex digits after it becomes one byte ("%2F" gives "/"); a bare or short
        // "%", as in "%zz", is copied as it is.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string percent_encode(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Three bytes per input byte is the most an all-escaped input needs.
    out.reserve(bytes.size() * 3);
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                           b == '.' || b == '_' || b == '~';
        if (plain) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            // High nibble then low nibble: byte 0x2F gives "%2F".
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0x0F]);
        }
    }
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        // A bad sequence gives one U+FFFD for its longest well-formed start, as the usual lossy
        // decoders do.
        const Utf8Char c = decode_utf8(bytes, i);
        if (c.valid) {
            out.append(bytes.substr(i, c.length));
        } else {
            out.append(kReplacement);
        }
        i += c.length;
    }
    return out;
}

}  // namespace quorvelin
