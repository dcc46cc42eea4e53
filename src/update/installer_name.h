#pragma once
// Where an installer download may come from and what it is called in the Downloads folder.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/text_encoding.h"

namespace quorvelin {

// True when the (trimmed) address starts with "https://DOMAIN/" or "https://www.DOMAIN/",
// compared byte for byte. An empty domain accepts nothing.
bool is_maker_site_address(std::string_view address, std::string_view domain);

// The installer's file name: the address's last path segment (before any "?"), trimmed and
// percent-decoded when that gives UTF-8, when it holds a "."; else
// "Corvenna手绘地图瓦片切图工具_{version}" + `fallback_extension`, the version without its
// "v"/"V" prefix ("latest" when empty). "/", "\" and control characters become "_", and in
// the version runs of "." become one, so the name always stays one plain file name.
std::string installer_file_name(std::string_view address, std::string_view version,
                                std::string_view fallback_extension);

// The k-th name tried for a file called `name`: k = 0 is the name itself; 1..999 add "-k"
// before the extension (a-1.dmg; installer-1 for "." and ".."); k >= 1000 adds "-<unix_time>".
std::string numbered_file_name(std::string_view name, int k, std::int64_t unix_time);

inline constexpr int kNumberedNames = 999;

}  // namespace quorvelin
