#pragma once
// Filling "{}" places of the engine's message texts.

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

}  // namespace quorvelin
