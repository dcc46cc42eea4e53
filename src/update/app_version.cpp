/*
 * Reads version texts into three numbers and compares them for the update check. parse_version
 * takes the text from strip_version_prefix, splits it on "." and reads the pieces through
 * whole_number or a scan of leading digits. is_newer_version compares two parsed triples, or
 * compares the trimmed texts when either one cannot be read.
 */
#include "update/app_version.h"

#include <charconv>
#include <vector>

#include "common/trim.h"

namespace quorvelin {

std::string strip_version_prefix(std::string_view text) {
    std::string_view v = trim_unicode_view(text);
    while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
    while (!v.empty() && v.front() == 'V') v.remove_prefix(1);
    return std::string(v);
}

namespace {

// Optional "+" then decimal digits only, within 64 bits.
std::optional<std::uint64_t> whole_number(std::string_view piece) {
    // from_chars takes no sign for an unsigned number, so the "+" is dropped first: "+7" gives 7.
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    for (char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // A run of digits past 64 bits fails here as out of range.
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<VersionTriple> parse_version(std::string_view text) {
    const std::string rest = strip_version_prefix(text);
    std::vector<std::string_view> pieces;
    std::string_view view(rest);
    std::size_t start = 0;
    // Each "." starts a new piece, so pieces always holds at least one. "1..3" gives "1", "" and
    // "3", and any piece past the third is ignored.
    while (true) {
        const std::size_t dot = view.find('.', start);
        pieces.push_back(view.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    const auto major = whole_number(pieces[0]);
    if (!major) return std::nullopt;
    VersionTriple out;
    out.major = *major;
    if (pieces.size() > 1) out.minor = whole_number(pieces[1]).value_or(0);
    if (pieces.size() > 2) {
        std::string_view third = pieces[2];
        std::size_t digits = 0;
        while (digits < third.size() && third[digits] >= '0' && third[digits] <= '9') ++digits;
        std::uint64_t patch = 0;
        if (digits > 0) {
            const auto [end, ec] = std::from_chars(third.data(), third.data() + digits, patch);
            if (ec != std::errc()) patch = 0;
        }
        out.patch = patch;
    }
    return out;
}

bool is_newer_version(std::string_view latest, std::string_view current) {
    const auto a = parse_version(latest);
    const auto b = parse_version(current);
    // The defaulted comparison goes by major, then minor, then patch: "1.10.0" beats "1.9.9"
    // because 10 > 9.
    if (a && b) return *a > *b;
    return trim_unicode_view(latest) != trim_unicode_view(current);
}

}  // namespace quorvelin
