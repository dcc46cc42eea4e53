#pragma once
// Text helpers of the publishing code: trimming, lower case, encodings and digests.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/text_encoding.h"
#include "common/trim.h"

namespace quorvelin {

// Lower case of ASCII letters and of the cased letters of Latin-1, Latin Extended-A, Greek
// and Cyrillic; every other character as it is. Bytes that are not UTF-8 stay as they are.
std::string to_lower_text(std::string_view text);

// Every byte as two lower-case hex digits, the high half first.
std::string hex_lower(std::string_view bytes);


// HMAC-SHA1 (RFC 2104) of `data` keyed with `key`: 20 bytes. Empty when the digest library
// fails (it does not, short of running out of memory).
std::string hmac_sha1(std::string_view key, std::string_view data);

// SHA-1 digest: 20 bytes.
std::string sha1_digest(std::string_view data);

}  // namespace quorvelin
