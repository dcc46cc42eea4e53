#pragma once
// The serving rules over any table of embedded files; serve_asset() applies them to the
// page's own table. Split out so the rules can be exercised on a small table of their own.

#include <optional>
#include <span>
#include <string_view>

#include "assets/asset_table.h"

namespace quorvelin {

// The entry that answers `request_path` under the serving rules, or null when not even
// "/index.html" is in the table.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view request_path);

// find_asset() followed by decompression; empty when no entry answers or the entry does not
// decompress to exactly its plain size.
std::optional<ServedAsset> serve_from(std::span<const EmbeddedAsset> table, std::string_view request_path);

}  // namespace quorvelin
