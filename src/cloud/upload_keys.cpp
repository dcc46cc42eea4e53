/*
 * Builds the key prefix, object keys and public address of a published folder from user text.
 * upload_key_prefix takes the request prefix when cleaning leaves something. Otherwise it joins
 * the cleaned settings prefix with a segment, made by sanitize_key_segment from the project name
 * or from the folder name and `now`. object_key then puts that prefix before each file's relative
 * path, and public_folder_address joins a normalised base with it through join_url_path.
 */
#include "cloud/upload_keys.h"

#include <vector>

#include "cloud/upload_target.h"
#include "cloud/upload_text.h"
#include "common/json_read.h"
#include "common/utf8.h"

namespace quorvelin {

// Worked example: "  Héllo World!" gives "--H-llo-World-" after the first pass, "H-llo-World-"
// after joining (the leading run is dropped because `joined` is still empty), and "H-llo-World"
// after trimming.
std::string sanitize_key_segment(std::string_view text) {
    // Every character that is not an ASCII letter, digit or "_" becomes one "-".
    std::string replaced;
    replaced.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_';
        if (plain) {
            replaced.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        replaced.push_back('-');
        // Past the rest of this character's bytes (a broken sequence may take several steps:
        // its "-"s become one below).
        i += decode_utf8(text, i).length;
    }
    // Runs of "-" joined into one, and none kept at the start.
    std::string joined;
    joined.reserve(replaced.size());
    for (std::size_t i = 0; i < replaced.size(); ++i) {
        if (replaced[i] == '-') {
            // A trailing run still survives this pass as one "-"; only the trim below removes it.
            if (!joined.empty() && joined.back() != '-') joined.push_back('-');
        } else {
            joined.push_back(replaced[i]);
        }
    }
    // "_" and "-" trimmed from both ends.
    std::size_t begin = 0;
    std::size_t end = joined.size();
    while (begin < end && (joined[begin] == '_' || joined[begin] == '-')) ++begin;
    while (end > begin && (joined[end - 1] == '_' || joined[end - 1] == '-')) --end;
    std::string out = joined.substr(begin, end - begin);
    // Cut to 64 characters (all ASCII by now, so 64 bytes).
    if (out.size() > 64) out.resize(64);
    // Nothing left: the segment is "project".
    if (out.empty()) out = "project";
    return out;
}

// Whitespace is trimmed only once, before the slashes, so "/ a/" gives " a": space uncovered by
// removing a slash stays.
std::string clean_key_text(std::string_view text) {
    const std::string trimmed = trim_unicode(text);
    std::size_t begin = 0;
    std::size_t end = trimmed.size();
    while (begin < end && trimmed[begin] == '/') ++begin;
    while (end > begin && trimmed[end - 1] == '/') --end;
    return trimmed.substr(begin, end - begin);
}

std::optional<std::string> output_folder_name(std::string_view output_dir) {
    // The path's components, with "." components and empty pieces (repeated or trailing
    // "/") left out, as a path reader sees them.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The `<=` lets the text after the last "/" be read too; when no "/" is left, `slash` becomes
    // the size and `start` moves past it, ending the loop. Example: "out/./" gives pieces "out",
    // "." and "", so only "out" is kept; "/" and "" keep nothing.
    while (start <= output_dir.size()) {
        std::size_t slash = output_dir.find('/', start);
        if (slash == std::string_view::npos) slash = output_dir.size();
        const std::string_view piece = output_dir.substr(start, slash - start);
        if (!piece.empty() && piece != ".") parts.push_back(piece);
        start = slash + 1;
    }
    if (parts.empty()) return std::nullopt;          // the root, or nothing
    const std::string_view last = parts.back();
    // A last component of ".." has no name of its own, so no folder name is given even for "a/..".
    if (last == "..") return std::nullopt;
    if (!is_valid_utf8(last)) return std::nullopt;
    return std::string(last);
}

std::string upload_key_prefix(const std::optional<std::string>& request_prefix,
                              const std::optional<std::string>& project_name, std::string_view output_dir,
                              std::string_view settings_prefix, std::uint64_t now) {
    std::string prefix;
    // A request prefix made only of blanks and slashes cleans to empty and falls through to the
    // derived prefix.
    if (request_prefix && !clean_key_text(*request_prefix).empty()) {
        prefix = clean_key_text(*request_prefix);
    } else {
        std::string segment;
        const std::string project = project_name ? trim_unicode(*project_name) : std::string();
        if (!project.empty()) {
            segment = sanitize_key_segment(project);
        } else {
            const std::string folder = output_folder_name(output_dir).value_or("tiles");
            // Example: no project name, a path whose last component is not valid UTF-8, and now =
            // 1700 give "tiles-1700".
            segment = sanitize_key_segment(folder + "-" + std::to_string(now));
        }
        const std::string from_settings = clean_key_text(settings_prefix);
        prefix = from_settings.empty() ? segment : from_settings + "/" + segment;
    }
    // The last cleaning can still change a request prefix: "/ a" cleans first to " a" and then to
    // "a", and "/ /" ends up empty.
    return clean_key_text(prefix);
}

bool is_key_text(std::string_view text) { return !has_control_byte(text); }

// Unlike check_upload_settings, the text is checked untrimmed, so a control byte in leading or
// trailing white space is refused too.
Status check_key_prefix(std::string_view key_prefix) {
    if (is_key_text(key_prefix)) return ok_status();
    return make_error(invalid_value_text(describe_json_string(key_prefix), "a key prefix without control characters"));
}

// The relative path is used as given, not cleaned: prefix "site" and "x/y.png" give
// "site/x/y.png".
std::string object_key(std::string_view prefix, std::string_view relative_path) {
    if (prefix.empty()) return std::string(relative_path);
    std::string key;
    key.reserve(prefix.size() + relative_path.size() + 1);
    key.append(prefix).append("/").append(relative_path);
    return key;
}

std::string join_url_path(std::string_view base, std::string_view path) {
    const std::string cleaned = clean_key_text(path);
    if (cleaned.empty()) return std::string(base);
    return std::string(base) + "/" + cleaned;
}

std::optional<std::string> public_folder_address(std::string_view base, std::string_view prefix) {
    std::string b = trim_unicode(base);
    while (!b.empty() && b.back() == '/') b.pop_back();
    if (b.empty()) return std::nullopt;
    // rfind with position 0 only tests whether the text starts with the scheme.
    if (b.rfind("http://", 0) != 0 && b.rfind("https://", 0) != 0) b = "https://" + b;
    return join_url_path(b, prefix);
}

}  // namespace quorvelin
