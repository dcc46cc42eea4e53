#include "pixel_store/memory_budget.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "pixel_store/scratch_folder.h"

namespace quorvelin {

namespace fs = std::filesystem;

std::optional<std::uint64_t> MemoryRoom::process() const {
    if (system && cgroup) return std::min(*system, *cgroup);
    return system ? system : cgroup;
}

namespace {

// Limits at or above this are "no limit" (cgroup v1 writes its largest page count in bytes).
constexpr std::uint64_t kNoLimit = std::uint64_t{1} << 62;

// The text of a small control file (its first 4 KiB); nullopt when it cannot be read.
std::optional<std::string> read_small_file(const fs::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    char buffer[4096];
    std::size_t size = 0;
    for (ssize_t n; size < sizeof buffer && (n = ::read(fd.get(), buffer + size, sizeof buffer - size)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        size += static_cast<std::size_t>(n);
    }
    return std::string(buffer, size);
}

// The lines of `text`, one at a time.
template <class Each>
void for_each_line(std::string_view text, Each each) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        each(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// A decimal count of bytes, nothing else; nullopt for anything else or an overflow.
std::optional<std::uint64_t> parse_bytes(std::string_view s) {
    s = trimmed(s);
    if (s.empty() || s.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// A limit file: a number below kNoLimit is a limit; "max", a huge number or anything
// unreadable is none.
std::optional<std::uint64_t> read_limit(const fs::path& path) {
    auto text = read_small_file(path);
    if (!text) return std::nullopt;
    auto value = parse_bytes(*text);
    if (!value || *value >= kNoLimit) return std::nullopt;
    return value;
}

// The value of `key` in a "key value" per line file such as memory.stat.
std::optional<std::uint64_t> read_stat(const fs::path& path, std::string_view key) {
    auto text = read_small_file(path);
    if (!text) return std::nullopt;
    std::optional<std::uint64_t> value;
    for_each_line(*text, [&](std::string_view line) {
        if (!value && line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ' ') {
            value = parse_bytes(line.substr(key.size() + 1));
        }
    });
    return value;
}

struct ControllerFiles {
    const char* limit;
    const char* usage;
    const char* inactive_file;  // the key in memory.stat
};
constexpr ControllerFiles kV2{"memory.max", "memory.current", "inactive_file"};
constexpr ControllerFiles kV1{"memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file"};

// The group's relative path from a /proc/self/cgroup path ("/a/b"); nullopt for one that would
// leave the hierarchy.
std::optional<fs::path> relative_group(std::string_view path) {
    path = trimmed(path);
    if (path.empty() || path.front() != '/') return std::nullopt;
    const fs::path relative = fs::path(std::string(path.substr(1))).lexically_normal();
    for (const auto& part : relative) {
        if (part == "..") return std::nullopt;
    }
    return relative;
}

// The smallest room of the group `group` under the hierarchy mounted at `base` and its ancestors.
std::optional<std::uint64_t> hierarchy_room(const fs::path& base, const fs::path& group, const ControllerFiles& files) {
    std::optional<std::uint64_t> room;
    fs::path relative = group;
    for (;;) {
        const fs::path dir = relative.empty() || relative == "." ? base : base / relative;
        if (auto limit = read_limit(dir / files.limit)) {
            const std::uint64_t usage = parse_bytes(read_small_file(dir / files.usage).value_or("")).value_or(0);
            // The file cache the kernel reclaims first does not count.
            const std::uint64_t cache = read_stat(dir / "memory.stat", files.inactive_file).value_or(0);
            const std::uint64_t used = usage - std::min(usage, cache);
            const std::uint64_t here = *limit > used ? *limit - used : 0;
            room = room ? std::min(*room, here) : here;
        }
        if (relative.empty() || relative == ".") break;
        relative = relative.parent_path();  // "a/b" gives "a", "a" gives "", the hierarchy's root
    }
    return room;
}

}  // namespace

std::optional<std::uint64_t> cgroup_memory_room(const fs::path& self_cgroup, const fs::path& root) {
    auto text = read_small_file(self_cgroup);
    if (!text) return std::nullopt;
    std::optional<std::uint64_t> room;
    const auto take = [&room](std::optional<std::uint64_t> r) {
        if (r) room = room ? std::min(*room, *r) : *r;
    };
    for_each_line(*text, [&](std::string_view line) {
        // "id:controllers:path"; the path may itself hold colons.
        const std::size_t first = line.find(':');
        if (first == std::string_view::npos) return;
        const std::size_t second = line.find(':', first + 1);
        if (second == std::string_view::npos) return;
        const std::string_view id = line.substr(0, first);
        std::string_view controllers = line.substr(first + 1, second - first - 1);
        const auto group = relative_group(line.substr(second + 1));
        if (!group) return;
        if (id == "0" && controllers.empty()) {
            // The unified hierarchy: at the root on a pure v2 system, under "unified" on a hybrid one.
            const fs::path base = fs::exists(root / "cgroup.controllers") ? root : root / "unified";
            take(hierarchy_room(base, *group, kV2));
            return;
        }
        while (!controllers.empty()) {
            const std::size_t comma = controllers.find(',');
            if (controllers.substr(0, comma) == "memory") take(hierarchy_room(root / "memory", *group, kV1));
            if (comma == std::string_view::npos) break;
            controllers.remove_prefix(comma + 1);
        }
    });
    return room;
}

std::optional<std::uint64_t> system_available_memory(const fs::path& meminfo) {
    std::FILE* f = std::fopen(meminfo.c_str(), "r");
    if (f == nullptr) return std::nullopt;
    char line[256];
    unsigned long long kb = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr) {
        found = std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1;
    }
    std::fclose(f);
    if (!found) return std::nullopt;
    return static_cast<std::uint64_t>(kb) * 1024;
}

MemoryRoom measure_memory_room() {
    MemoryRoom room;
    room.system = system_available_memory("/proc/meminfo");
    room.cgroup = cgroup_memory_room("/proc/self/cgroup", "/sys/fs/cgroup");
    return room;
}

std::optional<std::uint64_t> free_disk_space(const fs::path& folder) {
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

}  // namespace quorvelin

namespace quorvelin {

std::optional<std::uint64_t> LoadRoom::file_space() const {
    if (!temp_in_memory || !memory) return temp_space;
    return temp_space ? std::min(*temp_space, *memory) : memory;
}

LoadRoom measure_load_room() {
    LoadRoom room;
    room.memory = measure_memory_room().process();
    const ScratchFolder folder = find_scratch_folder();
    room.temp_space = folder.free_space;
    room.temp_folder = folder.path;
    room.temp_in_memory = folder.in_memory;
    return room;
}

}  // namespace quorvelin
