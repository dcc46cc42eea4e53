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

// What an entry at the top of an output folder is to a cut, by its name and its kind. The cut
// accepts a folder holding only "output", "working" and "neighbour" entries; the content of the
// folder, the part published, is its "output" and "foreign" entries.
enum class TopEntryKind { folder, file, other };
enum class TopEntryRole {
    output,     // "tiles" (a folder) or "index.html" (a file): the output the next cut replaces
    working,    // a cut's own working entry, cleared by the next cut
    neighbour,  // the folder of a project made inside this one: left as it is
    foreign,    // anything else: in the way of a cut
};

constexpr TopEntryRole top_entry_role(std::string_view name, TopEntryKind kind) {
    const bool folder = kind == TopEntryKind::folder;
    if (is_project_folder_name(name)) return folder ? TopEntryRole::neighbour : TopEntryRole::foreign;
    if (name == "tiles") return folder ? TopEntryRole::output : TopEntryRole::foreign;
    if (name == "index.html") return kind == TopEntryKind::file ? TopEntryRole::output : TopEntryRole::foreign;
    if (name.substr(0, kHoldingFolderPrefix.size()) == kHoldingFolderPrefix) {
        return folder ? TopEntryRole::working : TopEntryRole::foreign;
    }
    if (name.substr(0, kOldOutputPrefix.size()) == kOldOutputPrefix) {
        return kind == TopEntryKind::other ? TopEntryRole::foreign : TopEntryRole::working;
    }
    return TopEntryRole::foreign;
}

// True for an entry that is part of the folder's content: not a cut's working entry, not a
// neighbouring project's folder.
constexpr bool is_folder_content(TopEntryRole role) {
    return role == TopEntryRole::output || role == TopEntryRole::foreign;
}

}  // namespace quorvelin
