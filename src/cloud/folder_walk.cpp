#include "cloud/folder_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "cloud/upload_text.h"
#include "common/errno_text.h"
#include "common/output_names.h"

namespace quorvelin {

namespace {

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
    explicit Walk(std::vector<FoundFile>& out) : out_(out) {}

    // `relative` is the raw (byte) path of `folder` below the root, empty for the root.
    Status walk(const std::filesystem::path& folder, const std::string& relative, FolderId id) {
        path_.push_back(id);
        Status status = list(folder, relative);
        path_.pop_back();
        return status;
    }

private:
    Status list(const std::filesystem::path& folder, const std::string& relative) {
        DIR* dir = opendir(folder.c_str());
        if (dir == nullptr) return make_error("读取目录失败: " + errno_text(errno));
        struct Closer {
            DIR* d;
            ~Closer() { closedir(d); }
        } closer{dir};

        for (;;) {
            errno = 0;
            const dirent* entry = readdir(dir);
            if (entry == nullptr) {
                if (errno != 0) return make_error(errno_text(errno));
                return ok_status();
            }
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::filesystem::path path = folder / std::string(name);
            std::string child_relative = relative.empty() ? std::string(name) : relative + "/" + std::string(name);

            struct stat st {};
            if (stat(path.c_str(), &st) != 0) continue;  // a broken link, or nothing to follow
            // At the top, what the cut leaves alone or works in is no part of this output.
            if (relative.empty() && !is_folder_content(top_entry_role(name, top_kind(st)))) continue;
            if (S_ISDIR(st.st_mode)) {
                const FolderId id{st.st_dev, st.st_ino};
                bool on_path = false;
                for (const auto& up : path_) on_path = on_path || up == id;
                if (on_path) continue;  // a link back up the walk: a cycle
                if (auto walked = walk(path, child_relative, id); !walked) return walked;
            } else if (S_ISREG(st.st_mode)) {
                std::string text = utf8_lossy(child_relative);
                for (char& c : text) {
                    if (c == '\\') c = '/';
                }
                if (text.empty()) continue;
                out_.push_back(FoundFile{path, std::move(text)});
            }
        }
    }

    std::vector<FoundFile>& out_;
    std::vector<FolderId> path_;  // the folders from the root down to the one being listed
};

}  // namespace

Status collect_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                     std::vector<FoundFile>& out) {
    std::filesystem::path rel = folder.lexically_relative(root);
    std::string relative = (rel.empty() || rel == ".") ? std::string() : rel.generic_string();
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) return make_error("读取目录失败: " + errno_text(errno));
    Walk walk(out);
    return walk.walk(folder, relative, FolderId{st.st_dev, st.st_ino});
}

}  // namespace quorvelin
