#pragma once
// Text from outside the core (a service's reply, a file, a request) as a message quotes it:
// bounded, so that a hostile or broken source cannot make a reply or an error as large as
// itself.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelin {

// Characters of outside text quoted at most in one message.
inline constexpr std::size_t kQuotedTextChars = 2000;

// The bytes as UTF-8 text (U+FFFD for other bytes), cut after kQuotedTextChars characters; a
// cut text, or one whose source went on beyond `bytes` (`more`), ends with "…".
std::string quoted_text(std::string_view bytes, bool more = false);

// Bytes of a failed reply's body read at most: room for kQuotedTextChars characters of up to
// four bytes each, and for a secret that would straddle the cut.
inline constexpr std::size_t kQuotedReplyBytes = 16 * 1024;

// What stands for a secret in a quoted body.
inline constexpr std::string_view kBlankedSecret = "***";

// As quoted_text, with every occurrence of each non-empty secret replaced by kBlankedSecret
// (the longest first) before the cut.
std::string quoted_reply_body(std::string_view bytes, bool more, std::vector<std::string_view> secrets);

}  // namespace quorvelin
