#pragma once
// Which objects of a JSON text are records, and the one rule that holds only for them: a
// record's own keys are unique. Values of free JSON that a record carries (a history entry's
// project, a field the reader ignores) may repeat keys like any JSON; the reader keeps the
// last value there.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_read.h"

namespace quorvelin {

// Where records stand in a JSON value.
struct RecordShape {
    // A record, or an array whose every item has the shape `item`.
    bool list = false;
    const RecordShape* item = nullptr;
    // For a record: its fields that hold records themselves, by key in the object form and by
    // position (from 0) in the array form.
    struct Nested {
        std::string_view key;
        std::size_t position = 0;
        const RecordShape* shape = nullptr;
    };
    std::vector<Nested> nested;
};

// The entry of `nested` for the field named `key` of a record read by `fields` (its position in
// the array form is where `fields` lists it). A key `fields` does not list never matches.
RecordShape::Nested nested_field(const std::vector<FieldRule>& fields, std::string_view key, const RecordShape& shape);

// "duplicate field `{}`" for the first key written twice inside one record that `shape` places
// in `text`, or nothing. `text` is JSON the reader has accepted.
std::optional<std::string> repeated_record_key(std::string_view text, const RecordShape& shape);

}  // namespace quorvelin
