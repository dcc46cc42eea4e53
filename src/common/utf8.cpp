/*
 * Decodes, checks, encodes and measures UTF-8. decode_utf8 sets the allowed range of the second
 * byte from the lead byte, so one range test per byte rejects overlong forms, surrogates and
 * values above U+10FFFF. is_valid_utf8 walks the text through that decoder and steps over ASCII
 * bytes itself. append_utf8 writes code points back out. utf8_prefix_bytes only counts lead and
 * continuation bytes and checks nothing.
 */
#include "common/utf8.h"

namespace quorvelin {

Utf8Char decode_utf8(std::string_view bytes, std::size_t at) {
    const auto b0 = static_cast<unsigned char>(bytes[at]);
    if (b0 < 0x80) return {true, b0, 1};
    // The second byte's range rules out the overlong forms (E0, F0), the surrogates (ED) and
    // everything above U+10FFFF (F4); every later byte is a plain continuation byte.
    std::size_t length = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    char32_t code = 0;
    // C0 and C1 are left out because they could only start overlong two-byte forms; they, F5 to FF
    // and stray continuation bytes 80 to BF reach the last branch as one invalid byte.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        code = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        code = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        code = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {false, 0, 1};
    }
    std::size_t k = 1;
    // The loop also stops at the end of the text, so a cut-off sequence fails after the bytes
    // present: E4 B8 at the very end gives {false, 0, 2}.
    for (; k < length && at + k < bytes.size(); ++k) {
        const auto b = static_cast<unsigned char>(bytes[at + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
        // Each byte adds six bits: E4 B8 AD builds 0x04, then 0x138, then 0x4E2D.
        code = (code << 6) | (b & 0x3F);
    }
    // k counts the lead byte and the continuation bytes accepted, so an invalid result still takes
    // at least one byte and a caller can resume after it.
    if (k < length) return {false, 0, k};
    return {true, code, length};
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const Utf8Char c = decode_utf8(text, i);
        if (!c.valid) return false;
        i += c.length;
    }
    return true;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        // U+1F600 gives F0, then 9F, 98 and 80.
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::size_t utf8_prefix_bytes(std::string_view text, std::size_t chars) {
    std::size_t i = 0;
    // The first byte of each character is taken unchecked, so a stray continuation byte counts as
    // one character; chars of 0 gives 0.
    for (std::size_t n = 0; i < text.size() && n < chars; ++n) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return i;
}

}  // namespace quorvelin
