#pragma once
// Small text helpers: filling the "{}" places of message texts, and white space in the
// Unicode sense (the White_Space property).

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/utf8.h"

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
        const Utf8Char c = decode_utf8(text, i);
        if (!c.valid || !is_unicode_white_space(c.code)) return false;
        i += c.length;
    }
    return true;
}

}  // namespace quorvelin
