/*
 * Checks that random_text gives exactly the asked length using only the given alphabet, that a
 * long draw reaches every character, and that short names drawn many times do not collide.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/random_text.h"

namespace quorvelin {
namespace {

TEST(RandomText, LengthAndAlphabetAsAsked) {
    struct Case {
        std::size_t length;
        std::string_view alphabet;
    };
    const Case cases[] = {{0, kLettersDigits}, {6, kLettersDigits}, {8, kLowerLettersDigits}, {32, kLettersDigits}, {5, "x"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " of " + std::string(c.alphabet));
        const std::string text = random_text(c.length, c.alphabet);
        EXPECT_EQ(text.size(), c.length);
        EXPECT_EQ(text.find_first_not_of(c.alphabet), std::string::npos);
    }
    EXPECT_EQ(random_text(5, "x"), "xxxxx");
}

TEST(RandomText, EveryCharacterCanBeDrawnAndNamesDoNotRepeat) {
    // 5,000 draws from 62 characters miss one of them with a chance below 1e-30.
    std::set<char> seen;
    for (char c : random_text(5000, kLettersDigits)) seen.insert(c);
    EXPECT_EQ(seen.size(), kLettersDigits.size());

    // Any repeat among 1000 draws shrinks the set and fails the count.
    std::set<std::string> names;
    for (int i = 0; i < 1000; ++i) names.insert(random_text(12, kLowerLettersDigits));
    EXPECT_EQ(names.size(), 1000u);
}

}  // namespace
}  // namespace quorvelin
