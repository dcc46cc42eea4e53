#pragma once
// Small text helpers: filling the "{}" places of message texts, and white space in the
// Unicode sense (the White_Space property).

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quorvelin {

// Replaces the "{}" places of `pattern` in order with `values`; extra places stay as they are.
inline std::string fill_placeholders(std::string_view pattern, std::initializer_list<std::string_view> values) {
    std::string out;
    out.reserve(pattern.size() + 32);
    auto next = values.begin();
    std::size_t pos = 0;
    while (pos < pattern.size()) {
        const std::size_t at = pattern.find("{}", pos);
        if (at == std::string_view::npos || next == values.end()) {
            out.append(pattern.substr(pos));
            break;
        }
        out.append(pattern.substr(pos, at - pos));
        out.append(*next++);
        pos = at + 2;
    }
    return out;
}

inline bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// True when the UTF-8 text is empty or holds only white space. Bytes that are not valid
// UTF-8 count as other characters.
inline bool is_all_white_space(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        char32_t c = 0;
        std::size_t len = 0;
        if (b0 < 0x80) {
            c = b0;
            len = 1;
        } else if ((b0 & 0xE0) == 0xC0) {
            c = b0 & 0x1F;
            len = 2;
        } else if ((b0 & 0xF0) == 0xE0) {
            c = b0 & 0x0F;
            len = 3;
        } else {
            return false;  // four-byte characters hold no white space; invalid lead bytes neither
        }
        if (i + len > text.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            c = (c << 6) | (b & 0x3F);
        }
        if (!is_unicode_white_space(c)) return false;
        i += len;
    }
    return true;
}

}  // namespace quorvelin
