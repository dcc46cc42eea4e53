#include "pixel_store/scratch_folder.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "pixel_store/memory_budget.h"
#include "platform/folders.h"
#include "platform/manifest.h"

namespace quorvelin {

namespace fs = std::filesystem;

bool is_memory_file_system(std::uint64_t type) { return type == kTmpfsMagic || type == kRamfsMagic; }

ScratchFolder choose_scratch_folder(const FolderFacts& temp, const std::optional<FolderFacts>& cache) {
    if (!temp.in_memory) return {temp.path, false, temp.free_space};
    if (cache && !cache->in_memory) return {cache->path, false, cache->free_space};
    return {temp.path, true, temp.free_space};
}

std::optional<fs::path> app_cache_folder(const char* xdg_cache_home, const std::optional<fs::path>& home) {
    // A relative value is ignored, as the XDG rules say.
    if (xdg_cache_home != nullptr && *xdg_cache_home == '/') return fs::path(xdg_cache_home) / kAppIdentifier;
    if (home && !home->empty()) return *home / ".cache" / kAppIdentifier;
    return std::nullopt;
}

std::optional<FolderFacts> folder_facts(const fs::path& folder) {
    struct statfs type {};
    if (::statfs(folder.c_str(), &type) != 0) return std::nullopt;
    FolderFacts facts;
    facts.path = folder;
    facts.in_memory = is_memory_file_system(static_cast<std::uint64_t>(type.f_type));
    facts.free_space = free_disk_space(folder);
    return facts;
}

namespace {

// The cache folder, made when missing; only the owner may enter the application's own.
std::optional<FolderFacts> cache_facts() {
    auto home = home_dir();
    const auto folder = app_cache_folder(std::getenv("XDG_CACHE_HOME"), home ? std::optional<fs::path>(*home) : std::nullopt);
    if (!folder) return std::nullopt;
    std::error_code ec;
    fs::create_directories(folder->parent_path(), ec);
    if (::mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    struct stat info {};
    if (::lstat(folder->c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return std::nullopt;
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

}  // namespace quorvelin
