#pragma once
// Percent-encoding and UTF-8 repair, shared by the clients of the outside services.

#include <string>
#include <string_view>

namespace quorvelin {

// Every byte other than A-Z, a-z, 0-9, "-", ".", "_" and "~" as "%" and two upper-case hex digits.
std::string percent_encode(std::string_view bytes);

// "%XX" (two hex digits of either case) as the byte it names; every other byte as it is.
std::string percent_decode(std::string_view text);

// UTF-8 text of a byte string: each longest prefix of a sequence that is not valid UTF-8 (a
// surrogate, an overlong form, a cut-off sequence, a stray byte) becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace quorvelin
