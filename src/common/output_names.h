#pragma once
// Names a cut gives its own working entries inside an output folder, and the names of the
// project folders that may sit inside one. Anything that walks an output folder for its content
// (the upload, for one) leaves entries so named out.

#include <cstddef>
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

// A project folder made inside a platform folder for a new project: the local time as eight
// digits of date, "-" and six digits of time ("20261215-101010"). The platform folder may be the
// output folder of an earlier project: a cut into it leaves such folders be, as neighbours.
constexpr bool is_project_folder_name(std::string_view name) {
    if (name.size() != 15 || name[8] != '-') return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (i != 8 && (name[i] < '0' || name[i] > '9')) return false;
    }
    return true;
}

}  // namespace quorvelin
