/*
 * Wraps the *at system calls so every lookup goes through an already open folder descriptor.
 * remove_tree_at recurses through open_folder_at and list_folder, emptying a folder before
 * removing it. move_entry prefers the no-replace rename and falls back to checking first, and
 * same_entry compares device and inode.
 */
#include "tiler/folder_fd.h"

#include "common/file_open.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace quorvelin {

Result<UniqueFd> open_folder_at(int dir_fd, const std::string& name) {
    const int fd = ::openat(dir_fd, name.c_str(), kFolderBelowFlags);
    if (fd < 0) return make_error(errno_text(errno));
    return UniqueFd(fd);
}

bool entry_exists(int dir_fd, const std::string& name) {
    struct stat info{};
    return ::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

Status remove_tree_at(int dir_fd, const std::string& name) {
    struct stat info{};
    if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        // A name already gone counts as removed, so a repeat run or a concurrent removal is no
        // failure.
        return errno == ENOENT ? ok_status() : make_error(errno_text(errno));
    }
    if (!S_ISDIR(info.st_mode)) {
        if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) return make_error(errno_text(errno));
        return ok_status();
    }
    {
        auto folder = open_folder_at(dir_fd, name);
        if (!folder) return std::move(folder).take_error();
        auto entries = list_folder(folder->get());
        if (!entries) return std::move(entries).take_error();
        for (const FolderEntry& e : *entries) {
            // Subfolders recurse through the open child descriptor; any other entry, a link
            // included, is unlinked. The first failure stops the walk and leaves the remaining
            // entries in place.
            Status removed = e.kind == EntryKind::folder ? remove_tree_at(folder->get(), e.name)
                                                         : (::unlinkat(folder->get(), e.name.c_str(), 0) == 0 ||
                                                                    errno == ENOENT
                                                                ? ok_status()
                                                                : Status(make_error(errno_text(errno))));
            if (!removed) return removed;
        }
    }
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return make_error(errno_text(errno));
    return ok_status();
}

Status move_entry(int from_fd, const std::string& from, int to_fd, const std::string& to) {
    if (::renameat2(from_fd, from.c_str(), to_fd, to.c_str(), RENAME_NOREPLACE) == 0) return ok_status();
    // Only EINVAL and ENOSYS, meaning the flag or the call is unsupported, lead to the fallback;
    // EEXIST and every other error are returned as they are.
    if (errno != EINVAL && errno != ENOSYS) return make_error(errno_text(errno));
    // A file system without the no-replace rename: look first, then rename.
    if (entry_exists(to_fd, to)) return make_error(errno_text(EEXIST));
    if (::renameat(from_fd, from.c_str(), to_fd, to.c_str()) != 0) return make_error(errno_text(errno));
    return ok_status();
}

bool same_entry(int fd, int dir_fd, const std::string& name) {
    struct stat open_info{}, named_info{};
    // A link count of 0 means the open entry was removed, so it matches no name.
    if (::fstat(fd, &open_info) != 0 || open_info.st_nlink == 0) return false;
    if (::fstatat(dir_fd, name.c_str(), &named_info, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return open_info.st_dev == named_info.st_dev && open_info.st_ino == named_info.st_ino;
}

}  // namespace quorvelin
