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

namespace {

// Wraps a fresh descriptor of the folder (its own read position) into a listing.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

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
    UniqueFd own(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own) return make_error(errno_text(errno));
    DIR* dir = ::fdopendir(own.get());
    if (dir == nullptr) return make_error(errno_text(errno));
    std::unique_ptr<DIR, DirCloser> closer(dir);  // closes the descriptor from here on
    const int own_fd = own.release();
    std::vector<FolderEntry> entries;
    for (;;) {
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

bool entry_exists(int dir_fd, const std::string& name) {
    struct stat info{};
    return ::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

Status remove_tree_at(int dir_fd, const std::string& name) {
    struct stat info{};
    if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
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
    if (errno != EINVAL && errno != ENOSYS) return make_error(errno_text(errno));
    // A file system without the no-replace rename: look first, then rename.
    if (entry_exists(to_fd, to)) return make_error(errno_text(EEXIST));
    if (::renameat(from_fd, from.c_str(), to_fd, to.c_str()) != 0) return make_error(errno_text(errno));
    return ok_status();
}

bool same_entry(int fd, int dir_fd, const std::string& name) {
    struct stat open_info{}, named_info{};
    if (::fstat(fd, &open_info) != 0 || open_info.st_nlink == 0) return false;
    if (::fstatat(dir_fd, name.c_str(), &named_info, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return open_info.st_dev == named_info.st_dev && open_info.st_ino == named_info.st_ino;
}

}  // namespace quorvelin
