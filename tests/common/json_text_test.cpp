// Reading JSON text: the depth limit, positions in every failure text, and the check for
// values built in code.

#include <string>
#include <vector>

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

// Text `levels` containers deep, opened by `openers` in turn ("[" or "{\"k\":" ...), with
// `before` in front; `at_limit` is the text in front of the container one level past
// `limit` (empty when the text does not go that deep).
struct Nest {
    std::string text;
    std::string before_too_deep;
};

Nest nest(std::string_view before, std::size_t levels, const std::vector<std::string>& openers, std::size_t limit) {
    Nest out{std::string(before), ""};
    std::string closers;
    for (std::size_t i = 0; i < levels; ++i) {
        const std::string& opener = openers[i % openers.size()];
        if (i == limit) out.before_too_deep = out.text;
        out.text += opener;
        closers.insert(closers.begin(), opener.front() == '[' ? ']' : '}');
    }
    out.text += "0" + closers;
    return out;
}

// The line and column of the last character of `text` as the reader counts them.
std::string place_after(const std::string& text) {
    std::size_t line = 1;
    std::size_t column = 0;
    for (char c : text) {
        if (c == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column + 1);
}

// Arrays, objects and both in turn, exactly at the limit and one past it, after text whose
// strings hold brackets, quotes and backslashes and whose lines move the place.
TEST(JsonText, TheLimitHoldsForEveryKindOfNesting) {
    const std::vector<std::vector<std::string>> kinds = {
        {"["}, {"{\"k\":"}, {"[", "{\"k\":"}, {"{\"k\":", "["}, {"[\n"}, {"{\"[\":", "[\"]\",", "{\"{\\\"\":"}};
    const std::vector<std::string> prefixes = {
        "", "[\"[[{{\", ", "{\"\\\\\": \"\\\"[\", \"x\":\n", "[\"\\u005b\", \"\xc3\xa9\", \"a\\\\\",\n  "};
    const std::string too_deep = ": nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    for (const auto& openers : kinds) {
        for (const auto& prefix : prefixes) {
            // The prefix opens one container of its own.
            const std::size_t own = prefix.empty() ? 0 : 1;
            const auto close_prefix = [&](std::string text) {
                if (prefix.empty()) return text;
                return text + (prefix.front() == '[' ? "]" : "}");
            };
            const Nest at_limit = nest(prefix, kMaxJsonDepth - own, openers, kMaxJsonDepth - own);
            const std::string readable = close_prefix(at_limit.text);
            EXPECT_TRUE(parse_json(readable).ok()) << readable.substr(0, 60);
            EXPECT_TRUE(parse_json_strict(readable).ok()) << readable.substr(0, 60);
            EXPECT_EQ(parse_json(readable).value(), Json::parse(readable));

            const Nest past = nest(prefix, kMaxJsonDepth - own + 1, openers, kMaxJsonDepth - own);
            const std::string refused = close_prefix(past.text);
            const std::string error = "parse error at " + place_after(past.before_too_deep) + too_deep;
            EXPECT_EQ(parse_json(refused).error(), error) << refused.substr(0, 60);
            EXPECT_EQ(parse_json_strict(refused).error(), error) << refused.substr(0, 60);
        }
    }
}

// Which failure is named when a text has several: the first one read, and a repeated key
// only when the text is otherwise whole.
TEST(JsonText, TheFirstFailureReadIsTheOneNamed) {
    const std::string deep = nested(kMaxJsonDepth + 1);
    struct Case {
        std::string text;
        std::string strict_error;
        std::string error;  // empty: read
    };
    const Case cases[] = {
        {"{\"a\": 1, \"a\": 2, \"b\": " + deep + "}",
         "parse error at line 1, column " + std::to_string(22 + kMaxJsonDepth) + ": nesting deeper than 256 levels",
         "parse error at line 1, column " + std::to_string(22 + kMaxJsonDepth) + ": nesting deeper than 256 levels"},
        {"{\"a\": 1, \"a\": 2,}",
         "parse error at line 1, column 17: syntax error while parsing object key - unexpected '}'; expected string "
         "literal",
         "parse error at line 1, column 17: syntax error while parsing object key - unexpected '}'; expected string "
         "literal"},
        {"[1,, " + deep + "]",
         "parse error at line 1, column 4: syntax error while parsing value - unexpected ','; expected '[', '{', or a "
         "literal",
         "parse error at line 1, column 4: syntax error while parsing value - unexpected ','; expected '[', '{', or a "
         "literal"},
        {deep + " x", "parse error at line 1, column 257: nesting deeper than 256 levels",
         "parse error at line 1, column 257: nesting deeper than 256 levels"},
        {"{\"a\": 1e400, \"a\": 1}", "parse error at line 1, column 11: number overflow parsing '1e400'",
         "parse error at line 1, column 11: number overflow parsing '1e400'"},
        {"{\"a\": 1, \"a\": 2} {}",
         "parse error at line 1, column 18: syntax error while parsing value - unexpected '{'; expected end of input",
         "parse error at line 1, column 18: syntax error while parsing value - unexpected '{'; expected end of input"},
        {"{\"a\": 1, \"b\": {\"a\": 2}, \"a\": 3}", "duplicate field `a`", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_json_strict(c.text).error(), c.strict_error) << c.text.substr(0, 40);
        if (c.error.empty()) {
            EXPECT_TRUE(parse_json(c.text).ok()) << c.text.substr(0, 40);
        } else {
            EXPECT_EQ(parse_json(c.text).error(), c.error) << c.text.substr(0, 40);
        }
    }
}

// A key is repeated only within one object: the same key in objects side by side or one
// inside the other is no repeat, at any depth; a repeat deep down is found, and without the
// strict check the last value holds, whatever the earlier one was.
TEST(JsonText, RepeatedKeysAreFoundWithinEachObject) {
    const auto wrap = [](std::size_t depth, const std::string& inner) {
        return std::string(depth, '[') + inner + std::string(depth, ']');
    };
    const std::string distinct[] = {
        R"([{"a": 1}, {"a": 2}, {"a": {"a": {"a": 3}}}])",
        wrap(kMaxJsonDepth - 2, R"({"k": {"k": 1}})"),
        R"({"a": [{"b": 1, "c": 2}, {"b": 3}], "b": {"a": 4}})",
        R"({"a": 1, "A": 2, "a ": 3, "\u0061b": 4, "ab\u0000": 5})",
    };
    for (const auto& text : distinct) {
        EXPECT_EQ(parse_json_strict(text).value(), Json::parse(text)) << text.substr(0, 60);
    }
    struct Repeat {
        std::string text;
        std::string key;
        std::string last;  // the value read without the strict check
    };
    const Repeat repeats[] = {
        {wrap(kMaxJsonDepth - 1, R"({"k": 1, "k": 2})"), "k", wrap(kMaxJsonDepth - 1, R"({"k": 2})")},
        {R"([{"a": 1}, {"b": 1, "c": {"d": [], "d": {}}}])", "d", R"([{"a": 1}, {"b": 1, "c": {"d": {}}}])"},
        {R"({"x": {"y": [1, 2]}, "z": 0, "x": "s"})", "x", R"({"x": "s", "z": 0})"},
        {R"({"\u0061": 1, "a": {"q": 1}})", "a", R"({"a": {"q": 1}})"},
        {R"({"e": 1, "f": {"g": 1, "g": 2}, "e": 3})", "g", R"({"e": 3, "f": {"g": 2}})"},
    };
    for (const auto& r : repeats) {
        EXPECT_EQ(parse_json_strict(r.text).error(), "duplicate field `" + r.key + "`") << r.text.substr(0, 60);
        EXPECT_EQ(parse_json(r.text).value(), Json::parse(r.last)) << r.text.substr(0, 60);
    }
}

// Large texts read to the same values as the library's own reader gives.
TEST(JsonText, LargeTextsReadToTheSameValues) {
    std::string empties = "[";
    std::string records = "[";
    std::string mixed = "{";
    for (int i = 0; i < 200000; ++i) {
        if (i > 0) empties += ",";
        empties += i % 2 == 0 ? "{}" : "[]";
    }
    for (int i = 0; i < 20000; ++i) {
        if (i > 0) {
            records += ",\n";
            mixed += ",";
        }
        const std::string n = std::to_string(i);
        records += "{\"output\": \"/tmp/out " + n + " [x]\", \"zoom\": [" + std::to_string(i % 19) + ", 18], \"ok\": " +
                   (i % 3 == 0 ? "true" : "false") + ", \"scale\": " + n + ".25e-3, \"big\": " +
                   std::to_string(-1 - i) + "999999999, \"none\": null, \"u\": 18446744073709551615}";
        mixed += "\"k" + n + "\": [[{\"v\": \"\\u00e9\\\"" + n + "\"}]]";
    }
    empties += "]";
    records += "]";
    mixed += "}";
    for (const std::string* text : {&empties, &records, &mixed}) {
        const Json expected = Json::parse(*text);
        EXPECT_EQ(parse_json(*text).value(), expected) << text->substr(0, 60);
        EXPECT_EQ(parse_json_strict(*text).value(), expected) << text->substr(0, 60);
    }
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
