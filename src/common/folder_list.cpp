/*
 * Lists the entries of an already open folder through a descriptor of its own, made by opening "."
 * relative to `dir_fd`, so the caller's descriptor keeps its read position. The fresh descriptor
 * is owned by `own` until `fdopendir` takes it over, and by the directory stream after that. Each
 * entry other than "." and ".." is named and classified from the type `readdir` reports, with
 * `fstatat` used only when that type is unknown.
 */
#include "common/folder_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "common/errno_text.h"
#include "common/unique_fd.h"

namespace quorvelin {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// A directory or regular file is known from `d_type` alone, and any other reported type (a link
// included) is "other". Only `DT_UNKNOWN` falls through to `fstatat`, relative to the folder and
// without following links; a failed stat also gives "other".
EntryKind kind_of(int dir_fd, const char* name, unsigned char type) {
    switch (type) {
        case DT_DIR: return EntryKind::folder;
        case DT_REG: return EntryKind::file;
        case DT_UNKNOWN: break;
        default: return EntryKind::other;
    }
    struct stat info{};
    if (::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::other;
    if (S_ISDIR(info.st_mode)) return EntryKind::folder;
    if (S_ISREG(info.st_mode)) return EntryKind::file;
    return EntryKind::other;
}

}  // namespace

Result<std::vector<FolderEntry>> list_folder(int dir_fd) {
    // A fresh descriptor of the folder: its read position is the listing's own.
    UniqueFd own(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own) return make_error(errno_text(errno));
    DIR* dir = ::fdopendir(own.get());
    // On failure `own` still holds the descriptor, so it is closed on return.
    if (dir == nullptr) return make_error(errno_text(errno));
    std::unique_ptr<DIR, DirCloser> closer(dir);  // closes the descriptor from here on
    // Released only after `closer` owns the stream, so the descriptor is closed once, by
    // `closedir`; `own_fd` stays valid while `dir` is open.
    const int own_fd = own.release();
    std::vector<FolderEntry> entries;
    for (;;) {
        // `readdir` returns null both at the end and on failure, so only a nonzero `errno` set by
        // this call tells them apart.
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (e == nullptr) {
            if (errno != 0) return make_error(errno_text(errno));
            break;
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        entries.push_back({std::string(name), kind_of(own_fd, e->d_name, e->d_type)});
    }
    return entries;
}

}  // namespace quorvelin
