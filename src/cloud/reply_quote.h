#pragma once
// The part of a service's reply body that a per-file failure text quotes: bounded, and with
// every secret of the request blanked out.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelin {

// Characters of a reply body quoted at most in one failure text.
inline constexpr std::size_t kQuotedReplyChars = 2000;

// Bytes of a failed reply's body read at most: room for kQuotedReplyChars characters of up to
// four bytes each, and for a secret that would straddle the cut.
inline constexpr std::size_t kQuotedReplyBytes = 16 * 1024;

// What stands for a secret in a quoted body.
inline constexpr std::string_view kBlankedSecret = "***";

// The body as UTF-8 text (U+FFFD for other bytes) with every occurrence of each non-empty
// secret replaced by kBlankedSecret (the longest first), cut after kQuotedReplyChars
// characters; a cut text, or one whose body went on beyond `bytes` (`more`), ends with "…".
std::string quoted_reply_body(std::string_view bytes, bool more, std::vector<std::string_view> secrets);

}  // namespace quorvelin
