// The small shared helpers: ASCII case, HTTP status texts.

#include <string>

#include <gtest/gtest.h>

#include "common/ascii_case.h"
#include "common/http_status.h"

namespace quorvelin {

TEST(AsciiCase, OnlyAsciiLettersChangeCase) {
    EXPECT_EQ(ascii_lower("Content-LENGTH"), "content-length");
    // Latin-1 and UTF-8 bytes stay as they are: "É" (C3 89) and a lone C9.
    EXPECT_EQ(ascii_lower("\xC3\x89Z\xC9@[`{"), "\xC3\x89z\xC9@[`{");
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"Keep-Alive", "keep-alive", true},
        {"CLOSE", "close", true},
        {"", "", true},
        {"close", "closed", false},
        {"\xC3\x89", "\xC3\xA9", false},  // É and é differ outside ASCII
        {"@", "`", false},                 // 0x40 and 0x60 differ by the case bit only
        {"[", "{", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(equals_ascii_ignoring_case(c.a, c.b), c.same) << c.a << " / " << c.b;
        EXPECT_EQ(equals_ascii_ignoring_case(c.b, c.a), c.same) << c.b << " / " << c.a;
    }
}

TEST(HttpStatus, SuccessClassAndStatusTexts) {
    for (const long status : {199L, 300L, 0L, -200L}) EXPECT_FALSE(is_success(status)) << status;
    for (const long status : {200L, 204L, 299L}) EXPECT_TRUE(is_success(status)) << status;
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(500), "500 Internal Server Error");
    EXPECT_EQ(status_text(418), "418 I'm a teapot");
    EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

}  // namespace quorvelin
