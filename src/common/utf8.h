#pragma once
// Reading UTF-8 one character at a time, strictly: overlong forms, surrogates, values above
// U+10FFFF, cut-off sequences and stray bytes are never taken as characters.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvelin {

// One character read from UTF-8 bytes.
struct Utf8Char {
    bool valid = false;
    char32_t code = 0;       // the code point when valid, else 0
    std::size_t length = 0;  // bytes taken: the whole sequence when valid; otherwise the longest
                             // start of a well-formed sequence there, and at least one byte
};

// The character that starts at byte `at` of `bytes` (at < bytes.size()).
Utf8Char decode_utf8(std::string_view bytes, std::size_t at);

// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of the code point `code` (at most U+10FFFF).
void append_utf8(std::string& out, char32_t code);

// The byte length of the first `chars` characters of `text`, a character being a lead byte and
// the continuation bytes after it (the whole text when it holds fewer).
std::size_t utf8_prefix_bytes(std::string_view text, std::size_t chars);

}  // namespace quorvelin
