#include "common/json_text.h"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/quoted_text.h"
#include "common/utf8.h"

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

// Builds the value as the reader hands over its pieces, one container at a time, without
// recursion and without looking back at what is already built, so reading takes time in
// proportion to the text. Stops the reader at the first container deeper than `max_depth`;
// stopping is the reader's failure then. With `strict`, notes the first object key written twice.
class ValueBuilder {
public:
    ValueBuilder(std::size_t max_depth, bool strict) : max_depth_(max_depth), strict_(strict) {}

    bool null() { return place(nullptr); }
    bool boolean(bool value) { return place(value); }
    bool number_integer(Json::number_integer_t value) { return place(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return place(value); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return place(value); }
    bool string(Json::string_t& value) { return place(std::move(value)); }
    bool binary(Json::binary_t& value) { return place(Json::binary(std::move(value))); }

    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(Json::string_t& name) {
        auto& members = open_.back()->get_ref<Json::object_t&>();
        auto [member, added] = members.try_emplace(std::move(name));
        // The earlier value stays in place and is replaced by this one: the last one holds.
        if (!added && strict_ && !repeated_) repeated_ = member->first;
        slot_ = &member->second;
        return true;
    }

    // The reader's failure, thrown as the reader's own exception type.
    template <class Failure>
    bool parse_error(std::size_t, const std::string&, const Failure& failure) {
        throw failure;
    }

    const std::optional<std::string>& repeated() const { return repeated_; }
    Json take() { return std::move(root_); }

private:
    // Puts `value` where the reader is: the top, the next item of the open array, or the
    // member whose key was just read.
    template <class Value>
    Json* put(Value&& value) {
        if (open_.empty()) {
            root_ = Json(std::forward<Value>(value));
            return &root_;
        }
        Json& container = *open_.back();
        if (container.is_array()) {
            container.get_ref<Json::array_t&>().emplace_back(std::forward<Value>(value));
            return &container.get_ref<Json::array_t&>().back();
        }
        *slot_ = Json(std::forward<Value>(value));
        return slot_;
    }

    template <class Value>
    bool place(Value&& value) {
        put(std::forward<Value>(value));
        return true;
    }

    bool open(Json::value_t kind) {
        // The containers already open are the ones around this one.
        if (open_.size() >= max_depth_) return false;
        // Only the innermost open container grows, so the places of the outer ones stay put.
        open_.push_back(put(kind));
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }

    std::size_t max_depth_;
    bool strict_;
    Json root_;
    std::vector<Json*> open_;
    Json* slot_ = nullptr;
    std::optional<std::string> repeated_;
};

Result<Json> parse_checked(std::string_view text, std::size_t max_depth, bool strict) {
    if (text.starts_with(kByteOrderMark)) return make_error(kByteOrderMarkText);
    ValueBuilder builder(max_depth, strict);
    try {
        if (!Json::sax_parse(text, &builder)) {
            // The builder stops the reader only where a container is too deep.
            return make_error(position_text(too_deep_position(text, max_depth)) + json_too_deep_text(max_depth));
        }
    } catch (const nlohmann::json::exception& e) {
        // The reader quotes what it last read, which may be most of the text (a string that
        // never ends): only its start is kept.
        return make_error(quoted_text(failure_text(e, text)));
    }
    if (builder.repeated()) return make_error("duplicate field `" + quoted_text(*builder.repeated()) + "`");
    return builder.take();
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
