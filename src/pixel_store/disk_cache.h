#pragma once
// The temporary file that holds the pixels of an image too large for memory, and its mapping.

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "common/result.h"

namespace quorvelin {

// An open temporary file of exactly `bytes` bytes, its space claimed on the disk. The file is
// already unlinked from the temporary folder: it vanishes when the handle is closed, even if
// the process dies.
class DiskCache {
public:
    DiskCache() = default;
    DiskCache(int fd, std::uint64_t bytes) : fd_(fd), bytes_(bytes) {}
    DiskCache(DiskCache&& other) noexcept;
    DiskCache& operator=(DiskCache&& other) noexcept;
    DiskCache(const DiskCache&) = delete;
    DiskCache& operator=(const DiskCache&) = delete;
    ~DiskCache();

    int fd() const { return fd_; }
    std::uint64_t bytes() const { return bytes_; }
    // Hands the descriptor over to the caller.
    int release_fd();

private:
    int fd_ = -1;
    std::uint64_t bytes_ = 0;
};

// Makes `dir` when it is missing (make_scratch_folder), then creates ".tmp" + six random letters
// or digits in it exclusively (owner read/write only, retried with new names up to 65536 times),
// opens it a second time and checks it is the same file, claims `bytes` of disk space with
// posix_fallocate, then unlinks the name.
// Texts: "无法创建临时文件: {}", "无法打开临时文件: {}", "无法分配磁盘缓存（需要约 {} MB）: {}".
Result<DiskCache> create_disk_cache(std::uint64_t bytes, const std::filesystem::path& dir);
// The same in the system temporary folder.
Result<DiskCache> create_disk_cache(std::uint64_t bytes);

// The same without a file on disk: an anonymous memory file (memfd) of `bytes` bytes, whose
// pages are never written to the disk. For a machine with memory to spare; it is sparse,
// so it is only used when the memory is there. Texts as create_disk_cache.
Result<DiskCache> create_memory_cache(std::uint64_t bytes);

// What this process may still take of memory in bytes: the system's available memory, held to
// the room its memory cgroup leaves (memory_budget.h); 0 when neither can be read.
std::uint64_t available_memory();

// A shared mapping of the whole file, writable; "内存映射失败: {}" on failure.
Result<std::uint8_t*> map_disk_cache_writable(const DiskCache& cache);
// A read-only shared mapping of the whole file; "内存映射失败: {}" on failure.
Result<std::uint8_t*> map_disk_cache_readonly(const DiskCache& cache);
// Writes `size` bytes at `offset` of the file; "写入磁盘缓存失败: {}" on failure.
Status write_disk_cache(const DiskCache& cache, std::uint64_t offset, const std::uint8_t* data, std::size_t size);
// The same through the file's descriptor (of a cache handed over with release_fd()).
Status write_disk_cache(int fd, std::uint64_t offset, const std::uint8_t* data, std::size_t size);
// Turns a writable mapping read-only once it is filled; "内存映射失败: {}" on failure.
Status seal_mapping(std::uint8_t* mapping, std::uint64_t bytes);
void unmap(std::uint8_t* mapping, std::uint64_t bytes);

}  // namespace quorvelin
