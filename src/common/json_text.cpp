#include "common/json_text.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvelin {
namespace {

// The library prefixes its texts with an exception id ("[json.exception.parse_error.101] ");
// the reader's own words start after it.
std::string reader_text(const nlohmann::json::exception& e) {
    std::string text = e.what();
    if (!text.empty() && text.front() == '[') {
        if (auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
    }
    return text;
}

// The library skips a leading byte order mark; JSON text has none, so it is refused here as
// the first character that is not a value.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
const char* const kByteOrderMarkText =
    "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: '<U+FEFF>'";

}  // namespace

Result<Json> parse_json(std::string_view text) {
    if (text.starts_with(kByteOrderMark)) return make_error(kByteOrderMarkText);
    try {
        return Json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return make_error(reader_text(e));
    }
}

Result<Json> parse_json_strict(std::string_view text) {
    // The parsed value keeps one entry per key, so repeats are caught while parsing: one set
    // of seen keys per open object.
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> repeated;
    if (text.starts_with(kByteOrderMark)) return make_error(kByteOrderMarkText);
    auto watch = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second &&
                    !repeated) {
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
    } catch (const nlohmann::json::exception& e) {
        return make_error(reader_text(e));
    }
}

}  // namespace quorvelin
