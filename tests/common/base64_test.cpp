/*
 * Checks the encoder against known texts in the standard and the URL-safe alphabet, both of which
 * keep '=' padding, and checks that an input of several megabytes comes back byte for byte through
 * OpenSSL's own decoder.
 */
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.h"

namespace quorvelin {
namespace {

TEST(Base64, BothAlphabetsWithPadding) {
    struct Case {
        std::string bytes;
        std::string standard;
        std::string url_safe;
    };
    // The two alphabets differ only where a 6-bit group maps to '+' or '/', written '-' and '_' in
    // the URL-safe one, so only the last two cases differ. The last case is built with an explicit
    // length because it starts with a zero byte.
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg=="},
        {"fo", "Zm8=", "Zm8="},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg=="},
        {"fooba", "Zm9vYmE=", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff", "+/8=", "-_8="},
        {std::string("\0\xff\xfe", 3), "AP/+", "AP_-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.standard);
        EXPECT_EQ(base64(c.bytes), c.standard);
        EXPECT_EQ(base64_url(c.bytes), c.url_safe);
        const std::vector<std::uint8_t> as_bytes(c.bytes.begin(), c.bytes.end());
        // The byte-vector overload must give exactly the same text as the string overload.
        EXPECT_EQ(base64(as_bytes), c.standard);
    }
}

TEST(Base64, ALongInputEncodedInPiecesReadsBack) {
    // Longer than one piece the encoder hands to OpenSSL, and not a whole number of groups.
    std::vector<std::uint8_t> bytes((std::size_t{7} << 20) + 1);  // 2 bytes past whole groups
    std::uint32_t state = 1;
    for (auto& b : bytes) {
        // A fixed seed makes every run see the same bytes, and the top eight bits of each step
        // become one byte.
        state = state * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(state >> 24);
    }
    const std::string text = base64(bytes);
    // 7340033 bytes are 2446677 whole groups and 2 bytes more, so the text is 2446678 groups of 4,
    // which is 9786712 characters.
    ASSERT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    // Two trailing bytes fill three characters of the last group, leaving exactly one '='.
    EXPECT_EQ(text.substr(text.size() - 1), "=");
    std::vector<std::uint8_t> back(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(back.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    // EVP_DecodeBlock counts 3 bytes for every group, padding included, so it must report exactly
    // text.size() / 4 * 3.
    ASSERT_EQ(n, static_cast<int>(back.size()));
    back.resize(bytes.size());  // EVP_DecodeBlock keeps the padding's zero bytes
    EXPECT_EQ(back, bytes);
}

}  // namespace
}  // namespace quorvelin
