#pragma once
// Where the pixel store keeps its temporary files. The system temporary folder, unless that
// folder is memory (tmpfs or ramfs, as /tmp is on many systems): a "disk" file there would be
// memory the process is charged for, reserved whole when it is made. The files then go to the
// user's cache folder on a real disk; when there is no such folder either, or it cannot take a
// file (read-only mount, immutable, no write permission), they stay where they are and count as
// memory. The cache folder is made only once a file is to go into it.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quorvelin {

// The statfs file system types that keep their files in memory.
inline constexpr std::uint64_t kTmpfsMagic = 0x01021994;
inline constexpr std::uint64_t kRamfsMagic = 0x858458f6;

// Whether a file system of statfs type `type` keeps its files in memory.
bool is_memory_file_system(std::uint64_t type);

// What the store needs to know of a folder.
struct FolderFacts {
    std::filesystem::path path;
    bool in_memory = false;                  // its files are memory
    std::optional<std::uint64_t> free_space;  // bytes an unprivileged process may still write
    bool writable = true;                    // this process could make a file in it, tried
};

// The folder and how its files count.
struct ScratchFolder {
    std::filesystem::path path;
    bool in_memory = false;                  // its files count as memory of the process
    std::optional<std::uint64_t> free_space;
};

// The choice: the temporary folder when it is on a disk; else the cache folder when there is
// one on a disk that takes files; else the temporary folder, its files counted as memory.
ScratchFolder choose_scratch_folder(const FolderFacts& temp, const std::optional<FolderFacts>& cache);

// The application's cache folder: `xdg_cache_home` joined with the application identifier when
// it is an absolute path, else `home`/.cache/ joined with it; nullopt without either.
std::optional<std::filesystem::path> app_cache_folder(const char* xdg_cache_home,
                                                      const std::optional<std::filesystem::path>& home);

// Whether this process can make a file in `folder`: an unnamed file (O_TMPFILE), or where the
// file system has none a uniquely named one, made and removed at once. Tried rather than read
// from the mode bits, which root passes by and a read-only mount or an immutable folder beats.
bool can_make_files_in(const std::filesystem::path& folder);

// The facts of an existing folder (statfs, statvfs and a file made there); nullopt when it
// cannot be asked.
std::optional<FolderFacts> folder_facts(const std::filesystem::path& folder);

// The choice for this process now: the system temporary folder, and when it is memory the
// application's cache folder ($XDG_CACHE_HOME or ~/.cache). A cache folder not made yet is
// judged by the folder it would be made in, and is not made here.
ScratchFolder find_scratch_folder();

// Makes the scratch folder `folder`, with its missing parents, when it is not there yet: the
// cache folder for the owner alone, just before the first file goes into it. An existing folder
// is left as it is. 0, else the error number of what failed.
int make_scratch_folder(const std::filesystem::path& folder);

}  // namespace quorvelin
