#include "pixel_store/scratch_folder.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <variant>

#include "common/file_open.h"
#include "pixel_store/memory_budget.h"
#include "platform/folders.h"
#include "platform/manifest.h"

namespace quorvelin {

namespace fs = std::filesystem;

bool is_memory_file_system(std::uint64_t type) { return type == kTmpfsMagic || type == kRamfsMagic; }

ScratchFolder choose_scratch_folder(const FolderFacts& temp, const std::optional<FolderFacts>& cache) {
    if (!temp.in_memory) return {temp.path, false, temp.free_space};
    if (cache && !cache->in_memory && cache->writable) return {cache->path, false, cache->free_space};
    return {temp.path, true, temp.free_space};
}

std::optional<fs::path> app_cache_folder(const char* xdg_cache_home, const std::optional<fs::path>& home) {
    // A relative value is ignored, as the XDG rules say.
    if (xdg_cache_home != nullptr && *xdg_cache_home == '/') return fs::path(xdg_cache_home) / kAppIdentifier;
    if (home && !home->empty()) return *home / ".cache" / kAppIdentifier;
    return std::nullopt;
}

bool can_make_files_in(const fs::path& folder) {
    // Closed at once: nothing of the file stays behind.
    return std::holds_alternative<UniqueFd>(create_unnamed_file(folder, ".tmp-"));
}

std::optional<FolderFacts> folder_facts(const fs::path& folder) {
    struct statfs type {};
    if (::statfs(folder.c_str(), &type) != 0) return std::nullopt;
    FolderFacts facts;
    facts.path = folder;
    facts.in_memory = is_memory_file_system(static_cast<std::uint64_t>(type.f_type));
    facts.free_space = free_disk_space(folder);
    facts.writable = can_make_files_in(folder);
    return facts;
}

namespace {

// The nearest of the parents of `path` that exists, when it is a folder.
std::optional<fs::path> existing_parent(const fs::path& path) {
    for (fs::path folder = path.parent_path();; folder = folder.parent_path()) {
        struct stat info {};
        if (::stat(folder.c_str(), &info) == 0) {
            return S_ISDIR(info.st_mode) ? std::optional<fs::path>(folder) : std::nullopt;
        }
        if (errno != ENOENT || folder == folder.parent_path()) return std::nullopt;
    }
}

// The cache folder's facts. Only the owner may enter the application's own folder; one not made
// yet is judged by the folder it would be made in.
std::optional<FolderFacts> cache_facts() {
    auto home = home_dir();
    const auto folder = app_cache_folder(std::getenv("XDG_CACHE_HOME"), home ? std::optional<fs::path>(*home) : std::nullopt);
    if (!folder) return std::nullopt;
    struct stat info {};
    if (::lstat(folder->c_str(), &info) != 0) {
        if (errno != ENOENT) return std::nullopt;
        const auto parent = existing_parent(*folder);
        auto facts = parent ? folder_facts(*parent) : std::nullopt;
        if (facts) facts->path = *folder;
        return facts;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return std::nullopt;
    if ((info.st_mode & 0777) != 0700 && ::chmod(folder->c_str(), 0700) != 0) return std::nullopt;
    return folder_facts(*folder);
}

}  // namespace

ScratchFolder find_scratch_folder() {
    const fs::path temp = temp_dir();
    const FolderFacts temp_facts = folder_facts(temp).value_or(FolderFacts{temp, false, std::nullopt});
    if (!temp_facts.in_memory) return choose_scratch_folder(temp_facts, std::nullopt);
    return choose_scratch_folder(temp_facts, cache_facts());
}

int make_scratch_folder(const fs::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) == 0 || errno != ENOENT) return 0;  // the file's own making tells
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) == 0) {
        ::chmod(folder.c_str(), 0700);  // whatever the umask took away
        return 0;
    }
    const int err = errno;
    if (err != EEXIST) return err;
    // Made meanwhile by another: only a folder of this user's own will do.
    const bool own = ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
    return own ? 0 : EEXIST;
}

}  // namespace quorvelin
