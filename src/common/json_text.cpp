#include "common/json_text.h"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/atomic_file.h"

namespace quorvelin {
namespace {

// The library prefixes its texts with an exception id ("[json.exception.parse_error.101] ");
// the reader's own words start after it.
std::string reader_text(const nlohmann::json::exception& e) {
    std::string text = e.what();
    if (!text.empty() && text.front() == '[') {
        if (auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
    }
    // The reader quotes what it last read as raw bytes; a text that is not UTF-8 (the bytes
    // were the fault) shows them as "<FF>" like the reader's own control characters.
    if (!is_valid_utf8(text)) {
        std::string shown;
        for (unsigned char c : text) {
            if (c < 0x80) {
                shown.push_back(static_cast<char>(c));
            } else {
                static constexpr char kHex[] = "0123456789ABCDEF";
                shown += {'<', kHex[c >> 4], kHex[c & 15], '>'};
            }
        }
        text = std::move(shown);
    }
    return text;
}

// The library skips a leading byte order mark; JSON text has none, so it is refused here as
// the first character that is not a value.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
const char* const kByteOrderMarkText =
    "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: '<U+FEFF>'";

// Thrown out of the parser's callback to stop reading at the first container too deep.
struct TooDeep {};

// A position in the text, as the reader counts it: lines from 1, the column of the last
// character read (bytes from 1).
struct TextPosition {
    std::size_t line = 1;
    std::size_t column = 0;
};

std::string position_text(const TextPosition& at) {
    return "parse error at line " + std::to_string(at.line) + ", column " + std::to_string(at.column) + ": ";
}

// Walks the text outside strings, calling `visit(offset, position, depth)` for every byte;
// stops when `visit` returns true. Only ever run over text the parser has already accepted up
// to the point it looks for, so strings and escapes are well formed there.
template <class Visit>
void walk_text(std::string_view text, Visit&& visit) {
    TextPosition at;
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            ++at.line;
            at.column = 0;
        } else {
            ++at.column;
        }
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
            continue;
        }
        if (c == '[' || c == '{') ++depth;
        if (visit(i, at, depth)) return;
        if ((c == ']' || c == '}') && depth > 0) --depth;
    }
}

// Where the first container deeper than `max_depth` opens.
TextPosition too_deep_position(std::string_view text, std::size_t max_depth) {
    TextPosition found;
    walk_text(text, [&](std::size_t i, const TextPosition& at, std::size_t depth) {
        if ((text[i] == '[' || text[i] == '{') && depth > max_depth) {
            found = at;
            return true;
        }
        return false;
    });
    return found;
}

bool number_char(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The end of the first number whose value does not fit a double (the one the reader stopped
// at), or nothing when none is found.
std::optional<TextPosition> overflow_position(std::string_view text) {
    std::optional<TextPosition> found;
    std::size_t start = std::string_view::npos;
    walk_text(text, [&](std::size_t i, const TextPosition& at, std::size_t) {
        const bool in_number = number_char(text[i]);
        if (in_number && start == std::string_view::npos) start = i;
        const bool ends = in_number && (i + 1 == text.size() || !number_char(text[i + 1]));
        if (!in_number) start = std::string_view::npos;
        if (!ends) return false;
        const std::string token(text.substr(start, i + 1 - start));
        start = std::string_view::npos;
        char* end = nullptr;
        const double value = std::strtod(token.c_str(), &end);
        if (value == HUGE_VAL || value == -HUGE_VAL) {
            found = at;
            return true;
        }
        return false;
    });
    return found;
}

// The reader's text for `e`, with the position added where the reader gives none (a number
// out of range).
std::string failure_text(const nlohmann::json::exception& e, std::string_view text) {
    std::string words = reader_text(e);
    if (dynamic_cast<const nlohmann::json::out_of_range*>(&e) != nullptr && e.id == 406) {
        if (auto at = overflow_position(text)) return position_text(*at) + words;
    }
    return words;
}

Result<Json> parse_checked(std::string_view text, std::size_t max_depth, bool strict) {
    if (text.starts_with(kByteOrderMark)) return make_error(kByteOrderMarkText);
    // The parsed value keeps one entry per key, so repeats are caught while parsing: one set
    // of seen keys per open object.
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> repeated;
    auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start:
                // `depth` counts the containers around this one.
                if (static_cast<std::size_t>(depth) >= max_depth) throw TooDeep{};
                if (strict && event == Json::parse_event_t::object_start) open_objects.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                if (strict && !open_objects.empty()) open_objects.pop_back();
                break;
            case Json::parse_event_t::key:
                if (strict && !open_objects.empty() &&
                    !open_objects.back().insert(parsed.get<std::string>()).second && !repeated) {
                    repeated = parsed.get<std::string>();
                }
                break;
            default:
                break;
        }
        return true;
    };
    try {
        Json value = Json::parse(text, watch);
        if (repeated) return make_error("duplicate field `" + *repeated + "`");
        return value;
    } catch (const TooDeep&) {
        return make_error(position_text(too_deep_position(text, max_depth)) + json_too_deep_text(max_depth));
    } catch (const nlohmann::json::exception& e) {
        return make_error(failure_text(e, text));
    }
}

}  // namespace

Result<Json> parse_json(std::string_view text, std::size_t max_depth) {
    return parse_checked(text, max_depth, false);
}

Result<Json> parse_json_strict(std::string_view text, std::size_t max_depth) {
    return parse_checked(text, max_depth, true);
}

std::string json_too_deep_text(std::size_t max_depth) {
    return "nesting deeper than " + std::to_string(max_depth) + " levels";
}

bool json_depth_exceeds(const Json& value, std::size_t max_depth) {
    // (container, depth of its items) for every container still to look into.
    std::vector<std::pair<const Json*, std::size_t>> pending;
    if (value.is_structured()) pending.emplace_back(&value, 1);
    while (!pending.empty()) {
        const auto [container, depth] = pending.back();
        pending.pop_back();
        if (depth > max_depth) return true;
        for (const Json& item : *container) {
            if (item.is_structured()) pending.emplace_back(&item, depth + 1);
        }
    }
    return false;
}

}  // namespace quorvelin
