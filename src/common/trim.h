#pragma once
// Trimming white space in the Unicode sense (the White_Space property) at both ends of a UTF-8
// text. Bytes that are not valid UTF-8 count as other characters and stop the trim.

#include <string>
#include <string_view>

#include "common/text.h"

namespace quorvelin {

namespace trim_detail {

// The code point starting at `i`, its length in `len`; false when the bytes there are not
// one valid UTF-8 sequence of at most three bytes (four-byte characters are never white space).
inline bool decode_at(std::string_view text, std::size_t i, char32_t& c, std::size_t& len) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        c = b0;
        len = 1;
        return true;
    }
    if ((b0 & 0xE0) == 0xC0) {
        c = b0 & 0x1F;
        len = 2;
    } else if ((b0 & 0xF0) == 0xE0) {
        c = b0 & 0x0F;
        len = 3;
    } else {
        return false;
    }
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) return false;
        c = (c << 6) | (b & 0x3F);
    }
    return true;
}

}  // namespace trim_detail

inline std::string_view trim_unicode_view(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t c = 0;
        std::size_t len = 0;
        if (!trim_detail::decode_at(text, begin, c, len) || !is_unicode_white_space(c)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the lead byte of the last character (at most three bytes back).
        std::size_t start = end - 1;
        while (start > begin && end - start < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        char32_t c = 0;
        std::size_t len = 0;
        if (!trim_detail::decode_at(text, start, c, len) || start + len != end || !is_unicode_white_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

inline std::string trim_unicode(std::string_view text) { return std::string(trim_unicode_view(text)); }

}  // namespace quorvelin
