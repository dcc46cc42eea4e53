#pragma once
// Version texts of the update check: reading "1.2.3"-like texts and deciding whether the
// manifest's version is newer than the running one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvelin {

struct VersionTriple {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    auto operator<=>(const VersionTriple&) const = default;
};

// Trimmed, then every leading "v" and then every leading "V" removed.
std::string strip_version_prefix(std::string_view text);

// major: the first "."-piece whole (optional "+", decimal digits, within 64 bits), else no
// version; minor: the second piece the same way, 0 when missing or unreadable; patch: the
// leading digits of the third piece, 0 when there are none or they overflow.
std::optional<VersionTriple> parse_version(std::string_view text);

// Both versions read: latest's triple is greater. Otherwise: the trimmed texts differ.
bool is_newer_version(std::string_view latest, std::string_view current);

}  // namespace quorvelin
