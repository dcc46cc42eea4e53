#pragma once
// Folders worked through open descriptors: what is opened, made, removed or renamed is looked
// up from a folder already open, so a name changed meanwhile, or a link put in its place, is
// never followed elsewhere.

#include <string>
#include <vector>

#include "common/errno_text.h"
#include "common/folder_list.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace quorvelin {

// The folder `name` inside `dir_fd`, opened without following a link. Failure: the system's text.
Result<UniqueFd> open_folder_at(int dir_fd, const std::string& name);

// True when `name` exists inside `dir_fd` (a link counts as itself).
bool entry_exists(int dir_fd, const std::string& name);

// Removes `name` inside `dir_fd` with everything inside it; a link is removed itself and never
// followed. A missing entry is no failure. Failure: the system's text.
Status remove_tree_at(int dir_fd, const std::string& name);

// Renames `from` inside `from_fd` to `to` inside `to_fd`, never replacing an entry that is
// already there. Failure: the system's text.
Status move_entry(int from_fd, const std::string& from, int to_fd, const std::string& to);

// True when what `fd` has open is still linked in the file system and is the entry `name`
// inside `dir_fd` (the same device and inode; a link there is not followed).
bool same_entry(int fd, int dir_fd, const std::string& name);

}  // namespace quorvelin
