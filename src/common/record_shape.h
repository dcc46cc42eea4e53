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

// "duplicate field `{}`" for the first key written twice inside one record that `shape` places
// in `text`, or nothing. `text` is JSON the reader has accepted.
std::optional<std::string> repeated_record_key(std::string_view text, const RecordShape& shape);

}  // namespace quorvelin
