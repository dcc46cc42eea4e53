#pragma once
// Reading command arguments and records from parsed JSON.
//
// The rules every command shares:
//  - an argument is looked up by key in the call's argument object; a missing key fails with
//    "command {cmd} missing required key {key}";
//  - a record is accepted as an object (present fields examined in byte order of their keys,
//    first bad value wins, then the first missing required field in declaration order) or as
//    an array of its fields in declaration order (length errors name the record);
//  - every failure reaches the page as "invalid args `{key}` for command `{cmd}`: {reason}".
// The reasons' wording follows one JSON reader throughout ("invalid type: integer `5`,
// expected a string", "invalid length 3, expected struct ControlPoint with 4 elements", ...).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace quorvelin {

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"a\"",
// "sequence", "map".
std::string describe_json_value(const Json& value);
// describe_json_value of a string holding `text`: "string \"a\"", a long text quoted by its
// start only.
std::string describe_json_string(std::string_view text);

std::string invalid_type_text(const Json& value, std::string_view expected);
std::string invalid_value_text(std::string_view unexpected, std::string_view expected);
std::string invalid_length_text(std::size_t length, std::string_view expected);
std::string missing_field_text(std::string_view field);

// Values by type. Each gives the value or the reason text.
Result<double> read_f64(const Json& value);
Result<std::uint8_t> read_u8(const Json& value);
Result<std::uint32_t> read_u32(const Json& value);
Result<std::uint64_t> read_u64(const Json& value);
Result<std::string> read_string(const Json& value);
// A string naming a file or folder: a NUL byte would silently cut the path short where the
// system reads it, so a string holding one is refused ("invalid value: string \"a\\u0000b\",
// expected a path without NUL bytes").
Result<std::string> read_path(const Json& value);
// read_path's rule for a text already read as a string: the same reason when it holds a NUL.
Status check_path_text(std::string_view text);

// A list: the value must be an array; each item is read in order, first failure wins.
template <class T, class ItemReader>
Result<std::vector<T>> read_list(const Json& value, ItemReader&& read_item) {
    if (!value.is_array()) return make_error(invalid_type_text(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& item : value) {
        Result<T> r = read_item(item);
        if (!r) return std::move(r).take_error();
        out.push_back(std::move(r).value());
    }
    return out;
}

// One field of a record. `read` parses the value and stores it into the record being built,
// returning a reason text on failure. A field with `has_default` may be left out.
struct FieldRule {
    std::string_view name;
    bool has_default = false;
    std::function<std::optional<std::string>(const Json&)> read;
};

// Reads a record named `record` (as in "struct ControlPoint") from an object or an array.
// Returns the reason text of the first failure, or nothing when every field was read.
std::optional<std::string> read_record(const Json& value, std::string_view record,
                                       const std::vector<FieldRule>& fields);

// Helpers to build field rules that store into a member.
template <class T, class Reader>
FieldRule field(std::string_view name, T& target, Reader reader, bool has_default = false) {
    return FieldRule{name, has_default, [&target, reader](const Json& v) -> std::optional<std::string> {
                         auto r = reader(v);
                         if (!r) return r.error();
                         target = std::move(r).value();
                         return std::nullopt;
                     }};
}

// An optional field: null means absent, any other value is read by `reader`.
template <class T, class Reader>
FieldRule optional_field(std::string_view name, std::optional<T>& target, Reader reader) {
    return FieldRule{name, true, [&target, reader](const Json& v) -> std::optional<std::string> {
                         if (v.is_null()) {
                             target.reset();
                             return std::nullopt;
                         }
                         auto r = reader(v);
                         if (!r) return r.error();
                         target = std::move(r).value();
                         return std::nullopt;
                     }};
}

// A field of free JSON: any value is accepted as it stands.
FieldRule json_field(std::string_view name, Json& target, bool has_default = false);

// The argument failure text: "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

// Looks up argument `key` of `command` and reads it; failures are already wrapped in the
// "invalid args" text.
template <class Reader>
auto read_arg(const Json& args, std::string_view key, std::string_view command, Reader&& reader)
    -> decltype(reader(args)) {
    const Json* found = nullptr;
    if (args.is_object()) {
        auto it = args.find(std::string(key));
        if (it != args.end()) found = &*it;
    }
    if (found == nullptr) {
        return make_error(invalid_args_text(
            key, command, "command " + std::string(command) + " missing required key " + std::string(key)));
    }
    auto r = reader(*found);
    if (!r) return make_error(invalid_args_text(key, command, r.error()));
    return r;
}

}  // namespace quorvelin
