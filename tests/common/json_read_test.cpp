/*
 * Checks the shared record reader, which reads a Sample from either a JSON object or a positional
 * array through a list of FieldRule entries, and pins each failure to one exact text. read_sample
 * binds each rule to a member of a local Sample, so read_record fills that Sample in place and
 * hands back only an error text, which becomes a failed Result. The later tests cover a one-field
 * record, a repeated key, read_arg wrapping its failures with the argument and command names, and
 * read_list requiring an array.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/json_read.h"

namespace quorvelin {
namespace {

// A small record with every kind of field, read through the shared rules.
struct Sample {
    double x = 0;
    std::uint8_t level = 0;
    std::uint32_t size = 0;
    std::string name;
    std::optional<std::uint32_t> extra;
    std::string mode = "default";
};

// Each rule writes into the member of s it was made with, so s must outlive read_record; s is
// returned only when no error came back.
Result<Sample> read_sample(const Json& v) {
    Sample s;
    // The order here is the array form's order. Positions 0 to 3 are required, while extra
    // (optional) and mode (has_default) may be left off the end. So arrays of 4 to 6 elements are
    // read, and arrays of 3 or 7 are refused.
    std::vector<FieldRule> fields = {
        field("x", s.x, read_f64),
        field("level", s.level, read_u8),
        field("size", s.size, read_u32),
        field("name", s.name, read_string),
        optional_field("extra", s.extra, read_u32),
        field("mode", s.mode, read_string, /*has_default=*/true),
    };
    if (auto err = read_record(v, "Sample", fields)) return make_error(*err);
    return s;
}

struct ErrorCase {
    const char* json;
    const char* error;
};

// In object form every present value is checked in byte order of the keys before any missing field
// is named. In {"x": "a", "level": 300}, "level" sorts before "x", so the u8 error wins. In {"x":
// "a", "size": 1}, size is fine, so x's f64 error is named. 1e2 counts as floating point 100.0,
// not as an integer. Unknown keys are skipped, so the last case reaches the missing name.
TEST(ReadRecord, FailuresGiveTheReaderTexts) {
    const ErrorCase cases[] = {
        // object form: first bad value in byte order of keys, then the first missing field
        {R"({"x": "a", "level": 300})", "invalid value: integer `300`, expected u8"},
        {R"({"x": "a", "size": 1})", "invalid type: string \"a\", expected f64"},
        {R"({"level": -1})", "invalid value: integer `-1`, expected u8"},
        {R"({"level": 12.0})", "invalid type: floating point `12.0`, expected u8"},
        {R"({"level": 1e2})", "invalid type: floating point `100.0`, expected u8"},
        {R"({"size": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"name": null})", "invalid type: null, expected a string"},
        {R"({"name": true})", "invalid type: boolean `true`, expected a string"},
        {R"({"name": []})", "invalid type: sequence, expected a string"},
        {R"({"name": {}})", "invalid type: map, expected a string"},
        {R"({"mode": 5})", "invalid type: integer `5`, expected a string"},
        {R"({})", "missing field `x`"},
        {R"({"x": 1, "level": 2, "name": "n"})", "missing field `size`"},
        {R"({"x": 1, "level": 2, "size": 3, "unknown": {"any": 1}})", "missing field `name`"},
        // array form
        {R"([])", "invalid length 0, expected struct Sample with 6 elements"},
        {R"([1, 2, 3])", "invalid length 3, expected struct Sample with 6 elements"},
        {R"([1, 2, 3, "n", null, "m", 7])", "invalid length 7, expected fewer elements in array"},
        {R"(["a", 2, 3, "n", null, "m", 7])", "invalid type: string \"a\", expected f64"},
        // neither
        {R"(5)", "invalid type: integer `5`, expected struct Sample"},
        {R"(null)", "invalid type: null, expected struct Sample"},
        {R"("s")", "invalid type: string \"s\", expected struct Sample"},
    };
    for (const auto& c : cases) {
        auto r = read_sample(Json::parse(c.json));
        ASSERT_FALSE(r.ok()) << c.json;
        EXPECT_EQ(r.error(), c.error) << c.json;
    }
}

// Key order and unknown keys do not matter, 1 and 1.0 both read as the double, and null at the
// position of extra leaves it empty. In all three texts mode keeps its default.
TEST(ReadRecord, ObjectAndArrayFormsReadTheSameRecord) {
    for (const char* text : {R"({"name": "n", "x": 1, "size": 3, "level": 255, "ignored": null})",
                             R"([1, 255, 3, "n"])", R"([1.0, 255, 3, "n", null])"}) {
        auto r = read_sample(Json::parse(text));
        ASSERT_TRUE(r.ok()) << text << ": " << r.error();
        EXPECT_EQ(r->x, 1.0);
        EXPECT_EQ(r->level, 255);
        EXPECT_EQ(r->size, 3u);
        EXPECT_EQ(r->name, "n");
        EXPECT_FALSE(r->extra.has_value());
        EXPECT_EQ(r->mode, "default");
    }
    // Filling the fifth and sixth positions sets extra, and an empty string replaces mode's
    // default.
    auto r = read_sample(Json::parse(R"([1, 2, 3, "n", 9, ""])"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->extra, 9u);
    EXPECT_EQ(r->mode, "");
}

// With one rule the length text says "element" in the singular, and an array longer than the rule
// list is refused. After a success the bound variable holds the value.
TEST(ReadRecord, OneFieldRecordNamesOneElement) {
    std::string path;
    const std::vector<FieldRule> fields = {field("path", path, read_string)};
    EXPECT_EQ(read_record(Json::parse("[]"), "Single", fields),
              "invalid length 0, expected struct Single with 1 element");
    EXPECT_EQ(read_record(Json::parse(R"(["a", "b"])"), "Single", fields),
              "invalid length 2, expected fewer elements in array");
    EXPECT_EQ(read_record(Json::parse(R"(["a"])"), "Single", fields), std::nullopt);
    EXPECT_EQ(path, "a");
}

// Only the last value of a repeated key is read, so the earlier string never reaches read_f64.
TEST(ReadRecord, RepeatedKeyHoldsItsLastValue) {
    auto r = read_sample(Json::parse(R"({"x": "bad", "x": 2, "level": 1, "size": 1, "name": ""})"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->x, 2.0);
}

// read_arg prefixes any failure with the argument and command names. A missing key gets its own
// reason, which names the command again, and keys not asked for are ignored.
TEST(ReadArg, MissingAndBadArgumentsAreWrapped) {
    const Json args = Json::parse(R"({"path": 5, "other": "x"})");
    auto missing = read_arg(args, "id", "remove_cut_history", read_string);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(),
              "invalid args `id` for command `remove_cut_history`: command remove_cut_history missing required key id");
    auto bad = read_arg(args, "path", "load_project", read_string);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "invalid args `path` for command `load_project`: invalid type: integer `5`, expected a string");
    auto good = read_arg(args, "other", "x", read_string);
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, "x");
}

// An object is refused outright. An array has each element read by the given reader, here two
// doubles.
TEST(ReadList, NeedsASequence) {
    auto r = read_list<double>(Json::parse(R"({"a": 1})"), read_f64);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "invalid type: map, expected a sequence");
    auto ok = read_list<double>(Json::parse("[1, 2.5]"), read_f64);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->size(), 2u);
}

}  // namespace
}  // namespace quorvelin
