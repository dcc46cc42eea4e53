#pragma once
// Trimming white space in the Unicode sense (the White_Space property) at both ends of a UTF-8
// text. Bytes that are not valid UTF-8 count as other characters and stop the trim.

#include <string>
#include <string_view>

#include "common/text.h"
#include "common/utf8.h"

namespace quorvelin {

inline std::string_view trim_unicode_view(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Utf8Char c = decode_utf8(text, begin);
        if (!c.valid || !is_unicode_white_space(c.code)) break;
        begin += c.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the lead byte of the last character (at most three bytes back).
        std::size_t start = end - 1;
        while (start > begin && end - start < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const Utf8Char c = decode_utf8(text.substr(0, end), start);
        if (!c.valid || start + c.length != end || !is_unicode_white_space(c.code)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

inline std::string trim_unicode(std::string_view text) { return std::string(trim_unicode_view(text)); }

}  // namespace quorvelin
