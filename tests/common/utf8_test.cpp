// Reading UTF-8 strictly, and the helpers built on it: validity, lossy repair, white space and
// trimming.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"
#include "common/text_encoding.h"
#include "common/trim.h"
#include "common/utf8.h"

namespace quorvelin {
namespace {

struct DecodeCase {
    std::string bytes;
    bool valid;
    char32_t code;
    std::size_t length;  // what decode_utf8 takes at byte 0
};

const std::vector<DecodeCase>& decode_cases() {
    static const std::vector<DecodeCase> cases = {
        // Valid forms of one to four bytes, at both ends of each length.
        {std::string(1, '\0'), true, 0x00, 1},
        {"A", true, 0x41, 1},
        {"\x7F", true, 0x7F, 1},
        {"\xC2\x80", true, 0x80, 2},
        {"\xC2\xA0", true, 0xA0, 2},
        {"\xDF\xBF", true, 0x7FF, 2},
        {"\xE0\xA0\x80", true, 0x800, 3},
        {"\xE6\xB9\x96", true, 0x6E56, 3},  // 湖
        {"\xED\x9F\xBF", true, 0xD7FF, 3},
        {"\xEE\x80\x80", true, 0xE000, 3},
        {"\xEF\xBF\xBF", true, 0xFFFF, 3},
        {"\xF0\x90\x80\x80", true, 0x10000, 4},
        {"\xF0\x9F\x98\x80", true, 0x1F600, 4},
        {"\xF4\x8F\xBF\xBF", true, 0x10FFFF, 4},
        // Overlong forms: no valid start beyond the lead byte.
        {"\xC0\x80", false, 0, 1},
        {"\xC0\xA0", false, 0, 1},
        {"\xC1\xBF", false, 0, 1},
        {"\xE0\x80\xA0", false, 0, 1},
        {"\xE0\x9F\xBF", false, 0, 1},
        {"\xF0\x80\x80\xA0", false, 0, 1},
        {"\xF0\x8F\xBF\xBF", false, 0, 1},
        // Surrogates.
        {"\xED\xA0\x80", false, 0, 1},
        {"\xED\xBF\xBF", false, 0, 1},
        // Above U+10FFFF.
        {"\xF4\x90\x80\x80", false, 0, 1},
        {"\xF5\x80\x80\x80", false, 0, 1},
        {"\xF7\xBF\xBF\xBF", false, 0, 1},
        {"\xFF", false, 0, 1},
        // Cut-off sequences: the well-formed start is taken as one fault.
        {"\xC2", false, 0, 1},
        {"\xE6\xB9", false, 0, 2},
        {"\xF0\x9F\x98", false, 0, 3},
        {"\xE6\xB9" "A", false, 0, 2},
        {"\xF0\x9F" "\xC2\xA0", false, 0, 2},
        // Stray continuation bytes.
        {"\x80", false, 0, 1},
        {"\xBF\x80", false, 0, 1},
    };
    return cases;
}

TEST(Utf8, DecodesStrictly) {
    for (const auto& c : decode_cases()) {
        const Utf8Char got = decode_utf8(c.bytes, 0);
        EXPECT_EQ(got.valid, c.valid) << testing::PrintToString(c.bytes);
        EXPECT_EQ(static_cast<std::uint32_t>(got.code), static_cast<std::uint32_t>(c.code)) << testing::PrintToString(c.bytes);
        EXPECT_EQ(got.length, c.length) << testing::PrintToString(c.bytes);
        // A whole text of one character is valid exactly when that character is.
        const bool whole = c.valid && c.length == c.bytes.size();
        EXPECT_EQ(is_valid_utf8(c.bytes), whole) << testing::PrintToString(c.bytes);
    }
}

TEST(Utf8, EncodingReadsBackForEveryLength) {
    for (const char32_t code : {0x00u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
        std::string bytes;
        append_utf8(bytes, code);
        const Utf8Char got = decode_utf8(bytes, 0);
        EXPECT_TRUE(got.valid) << static_cast<std::uint32_t>(code);
        EXPECT_EQ(static_cast<std::uint32_t>(got.code), static_cast<std::uint32_t>(code));
        EXPECT_EQ(got.length, bytes.size());
    }
}

TEST(Utf8, LossyRepairGivesOneReplacementPerFault) {
    const std::string r = "\uFFFD";
    const std::pair<std::string, std::string> cases[] = {
        {"a\xC0\xA0" "b", "a" + r + r + "b"},         // overlong: two stray bytes
        {"\xED\xA0\x80", r + r + r},                  // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},          // above U+10FFFF
        {"\xE6\xB9" "A\xE6\xB9\x96", r + "A湖"},      // cut-off, then a whole character
        {"\xF0\x9F\x98", r},                          // cut off at the end
        {"湖\xFF", "湖" + r},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(utf8_lossy(bytes), text) << testing::PrintToString(bytes);
}

TEST(Utf8, OverlongAndBrokenFormsAreNotWhiteSpace) {
    struct Case {
        std::string text;
        std::string trimmed;
        bool all_white;
    };
    const Case cases[] = {
        {"\xC0\xA0" "abc", "\xC0\xA0" "abc", false},      // overlong U+0020
        {"abc\xC0\xA0", "abc\xC0\xA0", false},
        {"\xE0\x80\xA0", "\xE0\x80\xA0", false},          // overlong U+0020 in three bytes
        {"\xC1\x89", "\xC1\x89", false},                  // overlong TAB
        {"\xC2\xA0" "abc\xC2\xA0", "abc", false},         // NO-BREAK SPACE, well formed
        {"\xE3\x80\x80" "a\xE2\x80\xA8", "a", false},     // IDEOGRAPHIC SPACE, LINE SEPARATOR
        {" \xE3\x80", "\xE3\x80", false},                 // cut-off at the end stops the trim
        {"\xE3\x80\x80 \t", "", true},
        {"", "", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_unicode(c.text), c.trimmed) << testing::PrintToString(c.text);
        EXPECT_EQ(is_all_white_space(c.text), c.all_white) << testing::PrintToString(c.text);
    }
}

}  // namespace
}  // namespace quorvelin
