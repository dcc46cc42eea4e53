#include "cloud/folder_walk.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "cloud/upload_text.h"
#include "common/errno_text.h"
#include "common/file_open.h"
#include "common/folder_list.h"
#include "common/output_names.h"

namespace quorvelin {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;  // links followed

// The kind of an entry at the top of the folder, links followed.
TopEntryKind top_kind(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return TopEntryKind::folder;
    if (S_ISREG(st.st_mode)) return TopEntryKind::file;
    return TopEntryKind::other;
}

struct FolderId {
    dev_t device;
    ino_t inode;
    bool operator==(const FolderId&) const = default;
};

class Walk {
public:
    Walk(const std::filesystem::path& shown, std::vector<FoundFile>& out) : shown_(shown), out_(out) {}

    // Lists the folder open as `folder_fd`: `relative` is its raw (byte) path below the root,
    // empty for the root; `entry` its names below the folder the walk started in.
    Status walk(int folder_fd, const std::string& relative, const std::string& entry) {
        struct stat st {};
        if (::fstat(folder_fd, &st) != 0) return make_error("读取目录失败: " + errno_text(errno));
        path_.push_back(FolderId{st.st_dev, st.st_ino});
        Status status = list(folder_fd, relative, entry);
        path_.pop_back();
        return status;
    }

private:
    bool on_path(FolderId id) const {
        for (const auto& up : path_) {
            if (up == id) return true;
        }
        return false;
    }

    Status list(int folder_fd, const std::string& relative, const std::string& entry) {
        auto listing = list_folder(folder_fd);
        if (!listing) return make_error("读取目录失败: " + listing.error());
        for (const FolderEntry& item : *listing) {
            const std::string& name = item.name;
            const std::string child_relative = relative.empty() ? name : relative + "/" + name;
            const std::string child_entry = entry.empty() ? name : entry + "/" + name;

            struct stat st {};
            if (::fstatat(folder_fd, name.c_str(), &st, 0) != 0) continue;  // a broken link, or nothing to follow
            // At the top, what the cut leaves alone or works in is no part of this output.
            if (relative.empty() && !is_folder_content(top_entry_role(name, top_kind(st)))) continue;
            if (S_ISDIR(st.st_mode)) {
                if (on_path(FolderId{st.st_dev, st.st_ino})) continue;  // a link back up the walk: a cycle
                UniqueFd child(::openat(folder_fd, name.c_str(), kFolderFlags));
                if (!child) return make_error("读取目录失败: " + errno_text(errno));
                struct stat opened {};
                if (::fstat(child.get(), &opened) != 0) return make_error("读取目录失败: " + errno_text(errno));
                if (on_path(FolderId{opened.st_dev, opened.st_ino})) continue;
                if (auto walked = walk(child.get(), child_relative, child_entry); !walked) return walked;
            } else if (S_ISREG(st.st_mode)) {
                std::string text = utf8_lossy(child_relative);
                for (char& c : text) {
                    if (c == '\\') c = '/';
                }
                if (text.empty()) continue;
                out_.push_back(FoundFile{shown_ / child_entry, std::move(text), child_entry, st.st_dev, st.st_ino});
            }
        }
        return ok_status();
    }

    const std::filesystem::path& shown_;
    std::vector<FoundFile>& out_;
    std::vector<FolderId> path_;  // the folders from the top of the walk down to the one being listed
};

}  // namespace

Status collect_files_at(int folder_fd, const std::filesystem::path& shown, std::vector<FoundFile>& out) {
    Walk walk(shown, out);
    return walk.walk(folder_fd, {}, {});
}

Status collect_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                     std::vector<FoundFile>& out) {
    const std::filesystem::path rel = folder.lexically_relative(root);
    const std::string relative = (rel.empty() || rel == ".") ? std::string() : rel.generic_string();
    const UniqueFd fd(::open(folder.c_str(), kFolderFlags));
    if (!fd) return make_error("读取目录失败: " + errno_text(errno));
    Walk walk(folder, out);
    return walk.walk(fd.get(), relative, {});
}

Result<UniqueFd> open_found_file(int folder_fd, const FoundFile& found, struct stat& info) {
    UniqueFd folder;  // the folder reached so far, below `folder_fd`
    int at = folder_fd;
    std::string_view rest = found.entry;
    for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1)) {
        const std::string name(rest.substr(0, slash));
        UniqueFd next(::openat(at, name.c_str(), kFolderFlags));
        if (!next) return make_error(errno_text(errno));
        folder = std::move(next);
        at = folder.get();
    }
    auto file = open_regular_file_at(at, std::string(rest), &info);
    if (!file) return file;
    if (info.st_dev != found.device || info.st_ino != found.inode) return make_error(std::string(kFileReplacedText));
    return file;
}

}  // namespace quorvelin
