#pragma once
// The update check: fetch the maker's version manifest and compare it with the running version.

#include <string_view>

#include "common/result.h"
#include "update/update_manifest.h"

namespace quorvelin {

// Blocking. GETs UPDATE_MANIFEST_URL + "?t=<unix seconds>" with User-Agent
// "quorvelin-update-check"; 12 s for the reply and 12 s more for the body.
Result<UpdateInfo> fetch_remote_manifest(std::string_view current_version);

}  // namespace quorvelin
