/*
 * Checks JSON writing: doubles in two text forms, record key order, the pretty layout and string
 * escaping. OrderedJson keeps keys in insertion order, while a plain Json value placed inside it
 * comes out with sorted keys.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "common/json_write.h"

namespace quorvelin {
namespace {

struct DoubleCase {
    double value;
    const char* json;
    const char* display;
};

TEST(JsonWrite, DoublesInShortestFormWithFraction) {
    // The JSON form always shows a fraction or an exponent and switches to an exponent at 1e16 and
    // 1e-7, while 1e15 and 1e-5 stay plain. The display form never uses an exponent, and -0.0
    // keeps its sign in both forms.
    const DoubleCase cases[] = {
        {2.0, "2.0", "2.0"},
        {-0.0, "-0.0", "-0.0"},
        {0.0, "0.0", "0.0"},
        {0.1, "0.1", "0.1"},
        {116.4, "116.4", "116.4"},
        {-85.0511287798066, "-85.0511287798066", "-85.0511287798066"},
        {1e15, "1000000000000000.0", "1000000000000000.0"},
        {1e16, "1e16", "10000000000000000.0"},
        {1.5e17, "1.5e17", "150000000000000000.0"},
        {1e-5, "0.00001", "0.00001"},
        {1e-7, "1e-7", "0.0000001"},
        {1.25e-7, "1.25e-7", "0.000000125"},
        {123456.789, "123456.789", "123456.789"},
        {0.30000000000000004, "0.30000000000000004", "0.30000000000000004"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_json_double(c.value), c.json) << c.value;
        EXPECT_EQ(format_display_double(c.value), c.display) << c.value;
    }
}

// NaN and negative infinity have no JSON number form, so both are written as null.
TEST(JsonWrite, RecordsKeepDeclarationOrderAndFreeJsonIsSorted) {
    OrderedJson record;
    record["zeta"] = 1;
    record["alpha"] = 2.0;
    record["free"] = Json::parse(R"({"b": 1, "a": [true, null, "x"]})");
    record["nan"] = std::numeric_limits<double>::quiet_NaN();
    record["inf"] = -std::numeric_limits<double>::infinity();
    EXPECT_EQ(write_json(record),
              R"({"zeta":1,"alpha":2.0,"free":{"a":[true,null,"x"],"b":1},"nan":null,"inf":null})");
}

// Nested items are indented two spaces per level, and empty containers stay on one line as [] and
// {}.
TEST(JsonWrite, PrettyFormUsesTwoSpaces) {
    OrderedJson record;
    record["id"] = "a\"b\n";
    record["list"] = OrderedJson::array({1, 2});
    record["empty"] = OrderedJson::array();
    record["obj"] = OrderedJson::object();
    EXPECT_EQ(write_json_pretty(record),
              "{\n  \"id\": \"a\\\"b\\n\",\n  \"list\": [\n    1,\n    2\n  ],\n  \"empty\": [],\n  \"obj\": {}\n}");
}

TEST(JsonWrite, TextKeepsUnicodeAndEscapesControls) {
    EXPECT_EQ(write_json(Json("切图\x01")), "\"切图\\u0001\"");
}

}  // namespace
}  // namespace quorvelin
