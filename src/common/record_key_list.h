#pragma once
// A record's JSON keys listed once, each with the member it names, in declaration order: the
// writer puts the members out in the list's order and the reader takes them in by the same
// list, so a key is never spelt twice.
//
//   constexpr auto kKeys = std::tuple{record_key("done", &Progress::done), ...};
//   OrderedJson out = record_json(progress, kKeys);
//   Result<Progress> in = read_record_keys<Progress>(value, "Progress", kKeys);
//
// A member that is a std::optional is written as null when absent, and read as an optional
// field (null or left out means absent); every other member is written as it is and read as a
// required field, or, listed with kMayBeAbsent, as a field that may be left out. A `Json`
// member is free JSON: any value is taken as it stands. A member of a type of the record's own
// (an enumeration) is read and written by the RecordValueForm its header specialises.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/json.h"
#include "common/json_read.h"
#include "common/result.h"

namespace quorvelin {

template <class Record, class Value>
struct RecordKey {
    std::string_view name;
    Value Record::*member;
    // Reading: the key may be left out, and the member then keeps its default.
    bool may_be_absent = false;
};

// Marks a key that reading may find missing (see RecordKey::may_be_absent).
struct MayBeAbsent {};
inline constexpr MayBeAbsent kMayBeAbsent{};

template <class Record, class Value>
constexpr RecordKey<Record, Value> record_key(std::string_view name, Value Record::*member) {
    return {name, member, false};
}
template <class Record, class Value>
constexpr RecordKey<Record, Value> record_key(std::string_view name, Value Record::*member, MayBeAbsent) {
    return {name, member, true};
}

// How a member of a type the list does not know is read and written: specialise with
//   static Result<T> read(const Json&);  static OrderedJson write(const T&);
template <class T>
struct RecordValueForm;

namespace record_key_list_detail {

template <class T>
concept HasValueForm = requires(const Json& json, const T& value) {
    RecordValueForm<T>::read(json);
    RecordValueForm<T>::write(value);
};

template <class T>
OrderedJson value_json(const T& value) {
    if constexpr (HasValueForm<T>) {
        return RecordValueForm<T>::write(value);
    } else {
        return OrderedJson(value);
    }
}
template <class T>
OrderedJson value_json(const std::optional<T>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

template <class T>
auto reader_for() {
    if constexpr (HasValueForm<T>) {
        return &RecordValueForm<T>::read;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return read_string;
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        return read_u8;
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return read_u32;
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return read_u64;
    } else {
        static_assert(std::is_same_v<T, double>, "no reader for this member type");
        return read_f64;
    }
}

template <class T>
FieldRule field_rule(std::string_view name, T& target, bool may_be_absent) {
    return field(name, target, reader_for<T>(), may_be_absent);
}
inline FieldRule field_rule(std::string_view name, Json& target, bool may_be_absent) {
    return json_field(name, target, may_be_absent);
}
template <class T>
FieldRule field_rule(std::string_view name, std::optional<T>& target, bool) {
    return optional_field(name, target, reader_for<T>());
}

}  // namespace record_key_list_detail

// The record as a JSON object, keys in the list's order.
template <class Record, class... Values>
OrderedJson record_json(const Record& record, const std::tuple<RecordKey<Record, Values>...>& keys) {
    OrderedJson out = OrderedJson::object();
    std::apply(
        [&](const auto&... key) {
            ((out[std::string(key.name)] = record_key_list_detail::value_json(record.*(key.member))), ...);
        },
        keys);
    return out;
}

// The record read from an object or an array by the list (read_record's rules and texts,
// naming it "struct {name}").
template <class Record, class... Values>
Result<Record> read_record_keys(const Json& value, std::string_view name,
                                const std::tuple<RecordKey<Record, Values>...>& keys) {
    Record record;
    std::vector<FieldRule> fields;
    fields.reserve(sizeof...(Values));
    std::apply([&](const auto&... key) { (fields.push_back(record_key_list_detail::field_rule(key.name, record.*(key.member), key.may_be_absent)), ...); },
               keys);
    if (auto err = read_record(value, name, fields)) return make_error(*err);
    return record;
}

}  // namespace quorvelin
