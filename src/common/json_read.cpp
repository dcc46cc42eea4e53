/*
 * Reads typed values out of parsed JSON and builds the reason texts for values that do not fit.
 * The typed readers return the value or a reason; `read_record` drives a list of `FieldRule`s,
 * each storing into a member, matching them by key for an object or by position for an array. The
 * texts are composed from `describe_json_value`, which shows a rejected value by its kind and, for
 * scalars, its contents.
 */
#include "common/json_read.h"

#include <limits>
#include <string>

#include "common/json_text.h"
#include "common/json_write.h"
#include "common/quoted_text.h"
#include "common/utf8.h"

namespace quorvelin {

// `discarded` is shown as null, and binary as "sequence", like an array.
std::string describe_json_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return "null";
        case Json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
            return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case Json::value_t::number_unsigned:
            return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float:
            return "floating point `" + format_display_double(value.get<double>()) + "`";
        case Json::value_t::string:
            return describe_json_string(value.get_ref<const std::string&>());
        case Json::value_t::array:
        case Json::value_t::binary:
            return "sequence";
        case Json::value_t::object:
            return "map";
    }
    // Reached only for a type outside the cases above.
    return "null";
}

std::string describe_json_string(std::string_view text) {
    // A long text is quoted by its start only, its closing quote after "…".
    const std::size_t keep = utf8_prefix_bytes(text, kQuotedTextChars);
    // Dumping a JSON string adds the quotes and escapes, and replaces invalid UTF-8 instead of
    // throwing.
    std::string quoted = Json(std::string(text.substr(0, keep))).dump(-1, ' ', false, Json::error_handler_t::replace);
    // Inserting at `size() - 1` puts the ellipsis inside the closing quote: "abcdef" kept to 3
    // becomes "\"abc…\"".
    if (keep < text.size()) quoted.insert(quoted.size() - 1, "…");
    return "string " + quoted;
}

std::string invalid_type_text(const Json& value, std::string_view expected) {
    return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

std::string invalid_value_text(std::string_view unexpected, std::string_view expected) {
    return "invalid value: " + std::string(unexpected) + ", expected " + std::string(expected);
}

std::string invalid_length_text(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field_text(std::string_view field) {
    return "missing field `" + std::string(field) + "`";
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
           quoted_text(reason);
}

namespace {

// Whole JSON numbers within [lo, hi]; fractions and exponents are refused as a wrong type.
template <class T>
Result<T> read_integer(const Json& value, std::string_view expected) {
    // A non-negative whole number arrives as unsigned. For u8, 300 exceeds 255 and gives "invalid
    // value: integer `300`, expected u8"; for u64 this check never fails.
    if (value.is_number_unsigned()) {
        const std::uint64_t v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
            return make_error(invalid_value_text("integer `" + std::to_string(v) + "`", expected));
        }
        return static_cast<T>(v);
    }
    if (value.is_number_integer()) {
        const std::int64_t v = value.get<std::int64_t>();
        // The minimum of an unsigned `T` is 0, so any negative value is refused ("integer `-1`"
        // for u8). The upper test is done in unsigned form only for positive values, keeping the
        // comparison free of sign conversion.
        if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
            return make_error(invalid_value_text("integer `" + std::to_string(v) + "`", expected));
        }
        return static_cast<T>(v);
    }
    // `1.0` is a float, not an integer, so it fails with "invalid type: floating point `1.0`,
    // expected u8".
    return make_error(invalid_type_text(value, expected));
}

}  // namespace

Result<double> read_f64(const Json& value) {
    // Integers are accepted too and converted to double.
    if (value.is_number()) return value.get<double>();
    return make_error(invalid_type_text(value, "f64"));
}

Result<std::uint8_t> read_u8(const Json& value) { return read_integer<std::uint8_t>(value, "u8"); }
Result<std::uint32_t> read_u32(const Json& value) { return read_integer<std::uint32_t>(value, "u32"); }
Result<std::uint64_t> read_u64(const Json& value) { return read_integer<std::uint64_t>(value, "u64"); }
Result<std::string> read_string(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return make_error(invalid_type_text(value, "a string"));
}

Result<std::string> read_path(const Json& value) {
    if (!value.is_string()) return make_error(invalid_type_text(value, "a string"));
    // A reference, so the text is copied only when it is returned.
    const std::string& text = value.get_ref<const std::string&>();
    if (Status checked = check_path_text(text); !checked) return std::move(checked).take_error();
    return text;
}

Status check_path_text(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        return make_error(invalid_value_text(describe_json_string(text), "a path without NUL bytes"));
    }
    return ok_status();
}

// `target` is captured by reference and must outlive the rule.
FieldRule json_field(std::string_view name, Json& target, bool has_default) {
    return FieldRule{name, has_default, [&target](const Json& v) -> std::optional<std::string> {
                         // Copying is recursive: a value built too deep is refused before it.
                         if (json_depth_exceeds(v)) return invalid_value_text(json_too_deep_text(), "any JSON value");
                         target = v;
                         return std::nullopt;
                     }};
}

std::optional<std::string> read_record(const Json& value, std::string_view record,
                                       const std::vector<FieldRule>& fields) {
    if (value.is_object()) {
        std::vector<bool> seen(fields.size(), false);
        // The object holds its keys in byte order already.
        for (auto it = value.begin(); it != value.end(); ++it) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].name == it.key()) {
                    if (auto err = fields[i].read(it.value())) return err;
                    seen[i] = true;
                    break;
                }
            }
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // Checked only after every present field is read, so a bad value is reported before a
            // missing field.
            if (!seen[i] && !fields[i].has_default) return missing_field_text(fields[i].name);
        }
        return std::nullopt;
    }
    if (value.is_array()) {
        const std::string length_text = "struct " + std::string(record) + " with " + std::to_string(fields.size()) +
                                        (fields.size() == 1 ? " element" : " elements");
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i < value.size()) {
                // Elements beyond the array's end are skipped when their field has a default.
                if (auto err = fields[i].read(value[i])) return err;
            } else if (!fields[i].has_default) {
                // The length reported is the index of the first required field past the end: for
                // fields a, b (default) and c with the array [1], the text is "invalid length 2,
                // expected struct R with 3 elements".
                return invalid_length_text(i, length_text);
            }
        }
        // Checked after the fields, so a bad element among the first ones is reported before the
        // excess.
        if (value.size() > fields.size()) return invalid_length_text(value.size(), "fewer elements in array");
        return std::nullopt;
    }
    return invalid_type_text(value, "struct " + std::string(record));
}

}  // namespace quorvelin
