// Reading JSON text: the depth limit, positions in every failure text, and the check for
// values built in code.

#include <string>

#include <gtest/gtest.h>

#include "common/json_read.h"
#include "common/json_text.h"

namespace quorvelin {
namespace {

std::string nested(std::size_t depth, char open = '[', char close = ']', std::string_view inner = "") {
    return std::string(depth, open) + std::string(inner) + std::string(depth, close);
}

std::string nested_objects(std::size_t depth) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += "{\"k\":";
    out += "1";
    out += std::string(depth, '}');
    return out;
}

// A value `depth` arrays deep, built without recursion.
Json built_deep(std::size_t depth) {
    Json value = 1;
    for (std::size_t i = 0; i < depth; ++i) {
        Json outer = Json::array();
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    return value;
}

TEST(JsonText, NestingUpToTheLimitIsRead) {
    for (const std::string& text : {nested(kMaxJsonDepth), nested_objects(kMaxJsonDepth),
                                    "{\"a\": " + nested(kMaxJsonDepth - 1) + "}"}) {
        EXPECT_TRUE(parse_json(text).ok()) << text.size();
        EXPECT_TRUE(parse_json_strict(text).ok()) << text.size();
    }
}

TEST(JsonText, DeeperNestingIsRefusedWithItsPlace) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::string limit = std::to_string(kMaxJsonDepth);
    const std::string too_deep = "nesting deeper than " + limit + " levels";
    const Case cases[] = {
        {nested(kMaxJsonDepth + 1), "parse error at line 1, column " + std::to_string(kMaxJsonDepth + 1) + ": " + too_deep},
        {nested(40000), "parse error at line 1, column " + std::to_string(kMaxJsonDepth + 1) + ": " + too_deep},
        {nested_objects(40000), "parse error at line 1, column " + std::to_string(5 * kMaxJsonDepth + 1) + ": " + too_deep},
        // Brackets inside strings do not count; the place is on the second line.
        {"[\"[[[[\",\n " + nested(kMaxJsonDepth), "parse error at line 2, column " + std::to_string(kMaxJsonDepth + 1) + ": " + too_deep},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_json(c.text).error(), c.error) << c.text.substr(0, 40);
        EXPECT_EQ(parse_json_strict(c.text).error(), c.error) << c.text.substr(0, 40);
    }
    EXPECT_EQ(parse_json(nested(3), 2).error(), "parse error at line 1, column 3: nesting deeper than 2 levels");
}

TEST(JsonText, NumbersOutOfRangeNameTheirPlace) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"1e400", "parse error at line 1, column 5: number overflow parsing '1e400'"},
        {"{\n  \"a\": [1, -2e999]\n}", "parse error at line 2, column 17: number overflow parsing '-2e999'"},
        {"[\"1e400\", 1e400]", "parse error at line 1, column 15: number overflow parsing '1e400'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_json(c.text).error(), c.error) << c.text;
        EXPECT_EQ(parse_json_strict(c.text).error(), c.error) << c.text;
    }
    // Small and large numbers that fit are read as they are.
    EXPECT_EQ(parse_json("[1e-400, 1e308]").value(), Json::parse("[0.0, 1e308]"));
}

TEST(JsonText, OtherFailuresKeepTheReaderText) {
    EXPECT_EQ(parse_json("[1,]").error(),
              "parse error at line 1, column 4: syntax error while parsing value - unexpected ']'; expected '[', '{', "
              "or a literal");
    EXPECT_EQ(parse_json_strict(R"({"k": [1], "k": 2})").error(), "duplicate field `k`");
    EXPECT_EQ(parse_json(R"({"k": 1, "k": 2})").value(), Json::parse(R"({"k": 2})"));
}

TEST(JsonText, DepthOfBuiltValues) {
    EXPECT_FALSE(json_depth_exceeds(Json(5), 0));
    EXPECT_TRUE(json_depth_exceeds(Json::array(), 0));
    EXPECT_FALSE(json_depth_exceeds(Json::parse(R"({"a": [1, {"b": []}]})"), 4));
    EXPECT_TRUE(json_depth_exceeds(Json::parse(R"({"a": [1, {"b": []}]})"), 3));
    EXPECT_FALSE(json_depth_exceeds(built_deep(kMaxJsonDepth)));
    EXPECT_TRUE(json_depth_exceeds(built_deep(40000)));
}

// Free JSON in a record is copied; a value built too deep is refused before the copy.
TEST(JsonText, FreeJsonFieldsRefuseDeepValues) {
    Json target;
    const FieldRule rule = json_field("data", target);
    EXPECT_EQ(rule.read(built_deep(40000)),
              "invalid value: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels, expected any JSON value");
    EXPECT_TRUE(target.is_null());
    EXPECT_EQ(rule.read(built_deep(3)), std::nullopt);
    EXPECT_EQ(target, Json::parse("[[[1]]]"));
}

TEST(JsonRead, PathsRefuseNulBytes) {
    EXPECT_EQ(read_path(Json("a/b.json")).value(), "a/b.json");
    EXPECT_EQ(read_path(Json(std::string("a\0b", 3))).error(),
              "invalid value: string \"a\\u0000b\", expected a path without NUL bytes");
    EXPECT_EQ(read_path(Json(5)).error(), "invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace quorvelin
