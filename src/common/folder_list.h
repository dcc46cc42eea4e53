#pragma once
// The entries of a folder held open, read from a descriptor of their own, so that the listing
// goes by the folder opened and never by a name that may lead elsewhere meanwhile.

#include <string>
#include <vector>

#include "common/result.h"

namespace quorvelin {

enum class EntryKind { folder, file, other };
struct FolderEntry {
    std::string name;
    EntryKind kind = EntryKind::other;  // as the entry itself is, a link is "other"
};

// The entries of the folder open as `dir_fd` ("." and ".." left out), from its start.
// Failure: the system's text.
Result<std::vector<FolderEntry>> list_folder(int dir_fd);

}  // namespace quorvelin
