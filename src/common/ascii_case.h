#pragma once
// Case in the ASCII sense: only A-Z and a-z have a case; every other byte stays as it is, so
// UTF-8 text passes unharmed and the result never depends on the process's locale.

#include <string>
#include <string_view>

namespace quorvelin {

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// Whether `a` and `b` are the same but for the case of ASCII letters.
inline bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

}  // namespace quorvelin
