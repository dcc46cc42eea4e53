// Repeated keys: refused within a record, left to the last value inside the free JSON a
// record carries.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/record_shape.h"

namespace quorvelin {
namespace {

const RecordShape kRecord;
const RecordShape kList{true, &kRecord, {}};
// A record whose field `inner` (third in the array form) is a record too.
const RecordShape kOuter{false, nullptr, {{"inner", 2, &kRecord}}};

TEST(RecordShape, OnlyARecordsOwnKeysMustBeUnique) {
    const struct {
        const RecordShape* shape;
        std::string text;
        std::optional<std::string> repeated;
    } cases[] = {
        {&kRecord, R"({"a": 1, "b": 2})", std::nullopt},
        {&kRecord, R"({"a": 1, "a": 2})", "duplicate field `a`"},
        {&kRecord, R"({"a": 1, "b": {"a": 1, "a": 2}})", std::nullopt},
        {&kRecord, R"({"a": [{"k": 1, "k": 2}], "b": 2})", std::nullopt},
        {&kRecord, R"({"x": {"k": 1, "k": 2}, "b": 1, "b": 2})", "duplicate field `b`"},
        {&kRecord, R"([{"k": 1, "k": 2}, 2])", std::nullopt},  // the array form has no keys of its own
        {&kRecord, R"("text")", std::nullopt},
        {&kList, R"([{"a": 1}, {"a": 1, "project": {"a": 1, "a": 2}}])", std::nullopt},
        {&kList, R"([{"a": 1}, {"b": 1, "b": 2}])", "duplicate field `b`"},
        {&kList, R"([["a", {"k": 1, "k": 2}], {"c": 1, "c": 1}])", "duplicate field `c`"},
        {&kList, R"({"a": 1, "a": 2})", std::nullopt},  // not a list: the record reader refuses it
        {&kOuter, R"({"inner": {"m": 1, "m": 2}})", "duplicate field `m`"},
        {&kOuter, R"({"other": {"m": 1, "m": 2}, "inner": {"m": 1}})", std::nullopt},
        {&kOuter, R"({"inner": {"m": {"z": 1, "z": 2}}})", std::nullopt},
        {&kOuter, R"([1, {"m": 1, "m": 2}, {"n": 1, "n": 2}])", "duplicate field `n`"},
        {&kOuter, R"([1, {"m": 1, "m": 2}, 3, {"n": 1, "n": 2}])", std::nullopt},
        {&kOuter, R"([1, [{"q": 1, "q": 2}], {"n": 1}])", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(repeated_record_key(c.text, *c.shape), c.repeated) << c.text;
    }
}

}  // namespace
}  // namespace quorvelin
