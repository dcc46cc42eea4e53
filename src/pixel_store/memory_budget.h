#pragma once
// How much memory this process may still take, and how much disk its temporary folder has.
// Memory is bounded twice: by what the system has available, and by the limits of the memory
// cgroup the process runs in (its own group and every ancestor, since a parent's limit binds
// its children too). A process in a container or a systemd scope with a memory limit is
// killed by the kernel past that limit, however much the machine has free.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace quorvelin {

// The room in bytes, each part unknown when it cannot be read.
struct MemoryRoom {
    // MemAvailable of /proc/meminfo: what the system can give without swapping.
    std::optional<std::uint64_t> system;
    // The smallest limit - usage over the process's memory cgroups; unknown when no group sets a
    // limit.
    std::optional<std::uint64_t> cgroup;

    // The smaller of the two known figures; unknown when neither is.
    std::optional<std::uint64_t> process() const;
};

// The smallest room (limit minus usage, reclaimable file cache not counted as usage) over the
// memory cgroups of the process and their ancestors: cgroup v2 ("0::/path" in `self_cgroup`,
// memory.max and memory.current under `root` or `root`/unified) and v1 (the line naming the
// memory controller, memory.limit_in_bytes and memory.usage_in_bytes under `root`/memory).
// Missing or unreadable files, "max" and v1's "no limit" values set no bound; nullopt when no
// group sets one.
std::optional<std::uint64_t> cgroup_memory_room(const std::filesystem::path& self_cgroup,
                                                const std::filesystem::path& root);

// MemAvailable of `meminfo` in bytes; nullopt when it cannot be read.
std::optional<std::uint64_t> system_available_memory(const std::filesystem::path& meminfo);

// Both figures for this process now (/proc/meminfo, /proc/self/cgroup, /sys/fs/cgroup).
MemoryRoom measure_memory_room();

// The bytes an unprivileged process may still write to the file system of `folder`; nullopt when
// it cannot be asked.
std::optional<std::uint64_t> free_disk_space(const std::filesystem::path& folder);

}  // namespace quorvelin

namespace quorvelin {

// What one image load may use: the memory this process may still take and the free space of
// the folder its temporary files go to; each unknown when it cannot be read, and then no bound.
struct LoadRoom {
    std::optional<std::uint64_t> memory;
    std::optional<std::uint64_t> temp_space;
    // Where the temporary files go; the system temporary folder when empty.
    std::filesystem::path temp_folder{};
    // The folder's files are memory (scratch_folder.h): they count against `memory` as well.
    bool temp_in_memory = false;
    // Memory the caller keeps for its own work beside the load: counted with the decoder's.
    std::uint64_t reserved = 0;
    // More of it that follows from the image's size, asked once its header is read (a cut's
    // tile work grows with the image); none when empty.
    std::function<std::uint64_t(std::uint32_t width, std::uint32_t height)> reserved_for_image{};

    // The bytes a temporary file may take: the folder's free space, held to the memory when
    // the folder is memory.
    std::optional<std::uint64_t> file_space() const;
};

// The process's memory room and the folder for temporary files with its free space, now.
LoadRoom measure_load_room();

}  // namespace quorvelin
