// Outside text as messages quote it: bounded, valid UTF-8, a cut marked with "…"; and the
// readers' failure texts, which quote what they read, bounded the same way.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_read.h"
#include "common/json_text.h"
#include "common/quoted_text.h"
#include "common/utf8.h"

namespace quorvelin {
namespace {

const std::string kEllipsis = "…";

TEST(QuotedText, BoundedAndMarked) {
    std::string lakes;
    for (int i = 0; i < 2500; ++i) lakes += "湖";
    std::string lakes_kept;
    for (int i = 0; i < 2000; ++i) lakes_kept += "湖";
    const struct {
        std::string bytes;
        bool more;
        std::string quoted;
    } cases[] = {
        {"", false, ""},
        {"", true, kEllipsis},
        {"short", false, "short"},
        {"short", true, "short" + kEllipsis},
        {std::string(2000, 'a'), false, std::string(2000, 'a')},
        {std::string(2001, 'a'), false, std::string(2000, 'a') + kEllipsis},
        {std::string(3'000'000, 'a'), false, std::string(2000, 'a') + kEllipsis},
        {lakes, false, lakes_kept + kEllipsis},
        // A cut through a character's bytes, and bytes that are not UTF-8, give U+FFFD.
        {"k=\xff", false, "k=\uFFFD"},
        {std::string(1999, 'a') + "\xE6\xB9", false, std::string(1999, 'a') + "\uFFFD"},
        {std::string(9000, '\xff'), false, [] {
             std::string r;
             for (int i = 0; i < 2000; ++i) r += "\uFFFD";
             return r + "…";
         }()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quoted_text(c.bytes, c.more), c.quoted) << c.bytes.substr(0, 20) << " " << c.bytes.size();
    }
}

TEST(ReplyQuote, BoundedUtf8WithSecretsBlanked) {
    EXPECT_EQ(quoted_reply_body("short", false, {}), "short");
    EXPECT_EQ(quoted_reply_body("short", true, {}), "short…");
    EXPECT_EQ(quoted_reply_body(std::string(2000, 'a'), false, {}), std::string(2000, 'a'));
    EXPECT_EQ(quoted_reply_body(std::string(2001, 'a'), false, {}), std::string(2000, 'a') + "…");
    std::string wide;
    for (int i = 0; i < 1500; ++i) wide += "湖";
    std::string cut;
    for (int i = 0; i < 1000; ++i) cut += "湖";
    EXPECT_EQ(quoted_reply_body(std::string(1000, 'a') + wide, false, {}), std::string(1000, 'a') + cut + "…");
    EXPECT_EQ(quoted_reply_body("k=\xff", false, {}), "k=\uFFFD");
    // The longest secret first, so one inside another leaves nothing of either.
    EXPECT_EQ(quoted_reply_body("auth=AK:SIG:POL sig=SIG sk=SK1234", false, {"SIG", "AK:SIG:POL", "SK1234", ""}),
              "auth=*** sig=*** sk=***");
    // Blanked before the cut: a secret across the cut leaves no piece of itself.
    const std::string secret = "S3cr3tS3cr3t";
    EXPECT_EQ(quoted_reply_body(std::string(1995, 'a') + secret, false, {secret}), std::string(1995, 'a') + "***");
}


// What each reader of JSON says about a 3 MB hostile text: a bounded failure that ends "…".
TEST(QuotedText, ReaderFailuresQuoteOnlyTheStart) {
    const std::string huge(3'000'000, 'x');
    const std::string open_string = "{\"version\": \"" + huge;            // cut off inside a string
    const std::string repeated = "{\"" + huge + "\": 1, \"" + huge + "\": 2}";  // a huge key twice
    const std::string long_number = std::string("[").append(3'000'000, '9').append("]");  // out of range
    const std::string huge_value = "\"" + huge + "\"";
    const std::vector<FieldRule> number_field = {FieldRule{"n", false, [](const Json& v) -> std::optional<std::string> {
                                                               auto r = read_u32(v);
                                                               if (!r) return r.error();
                                                               return std::nullopt;
                                                           }}};
    const struct {
        const char* reader;
        std::string error;
        std::string start = "xxxxxxxxxx";  // the start of the hostile text, still quoted
    } cases[] = {
        {"parse_json, unfinished string", parse_json(open_string).error()},
        {"parse_json_strict, unfinished string", parse_json_strict(open_string).error()},
        {"parse_json, long number", parse_json(long_number).error(), "9999999999"},
        {"parse_json_strict, repeated key", parse_json_strict(repeated).error()},
        {"read_string, wrong type", read_u32(Json(huge)).error()},
        {"read_record, wrong type", *read_record(Json::array({huge}), "Record", number_field)},
        {"read_record, not a record", *read_record(Json(huge), "Record", number_field)},
        {"read_arg", read_arg(Json{{"req", huge}}, "req", "cmd", read_u32).error()},
        {"read_arg, reason", invalid_args_text("req", "cmd", huge)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reader);
        EXPECT_LT(c.error.size(), 2 * kQuotedTextChars + 200) << c.error.substr(0, 200);
        EXPECT_TRUE(is_valid_utf8(c.error));
        EXPECT_NE(c.error.find(kEllipsis), std::string::npos) << c.error.substr(0, 200);
        EXPECT_NE(c.error.find(c.start), std::string::npos) << c.error.substr(0, 200);
    }
    // The texts end with the cut where the quote is the last thing said.
    for (const std::string& error : {parse_json(open_string).error(), parse_json_strict(repeated).error(),
                                     invalid_args_text("req", "cmd", huge)}) {
        EXPECT_TRUE(error.ends_with(kEllipsis) || error.ends_with(kEllipsis + "`")) << error.substr(0, 100);
    }
    EXPECT_EQ(describe_json_value(Json(huge)), "string \"" + std::string(kQuotedTextChars, 'x') + kEllipsis + "\"");
    EXPECT_EQ(describe_json_value(Json(std::string(kQuotedTextChars, 'x'))),
              "string \"" + std::string(kQuotedTextChars, 'x') + "\"");
    EXPECT_EQ(parse_json(huge_value).value(), Json(huge)) << "a long value itself is read whole";
}

}  // namespace
}  // namespace quorvelin
