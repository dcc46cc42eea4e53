#pragma once
// Names a cut gives its own working entries inside an output folder. Anything that walks an
// output folder for its content (the upload, for one) leaves entries so named out.

#include <string_view>

namespace quorvelin {

// A folder in which a running cut writes its tiles and page ("…/tiles", "…/index.html");
// one left by a killed cut is cleared by the next cut into the folder.
inline constexpr std::string_view kHoldingFolderPrefix = ".quorvelin-cut-";

// An earlier output set aside while a cut puts its new output in place
// (".quorvelin-old-<id>-tiles", ".quorvelin-old-<id>-index.html"); one left by a killed cut is
// put back, or cleared, by the next cut into the folder.
inline constexpr std::string_view kOldOutputPrefix = ".quorvelin-old-";

// True for a name that starts with one of the prefixes above.
constexpr bool is_cut_working_name(std::string_view name) {
    return name.substr(0, kHoldingFolderPrefix.size()) == kHoldingFolderPrefix ||
           name.substr(0, kOldOutputPrefix.size()) == kOldOutputPrefix;
}

}  // namespace quorvelin
