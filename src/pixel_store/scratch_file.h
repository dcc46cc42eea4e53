#pragma once
// The scratch files of a load: the pixels of an image too large for memory, and the rows a cut
// spills. Each is an unlinked temporary file on disk or an anonymous memory file, mapped or
// written at an offset.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <utility>

#include "common/result.h"
#include "common/unique_fd.h"

namespace quorvelin {

// An open scratch file of exactly `bytes` bytes: a file on disk whose space is claimed and
// which is already unlinked from its folder, or an anonymous memory file. Either vanishes when
// the handle is closed, even if the process dies.
class ScratchFile {
public:
    ScratchFile() = default;
    ScratchFile(UniqueFd fd, std::uint64_t bytes) : fd_(std::move(fd)), bytes_(bytes) {}

    int fd() const { return fd_.get(); }
    std::uint64_t bytes() const { return bytes_; }
    // Hands the descriptor over to the caller.
    UniqueFd take_fd() { return std::move(fd_); }

private:
    UniqueFd fd_;
    std::uint64_t bytes_ = 0;
};

// Makes `dir` when it is missing (make_scratch_folder), then creates ".tmp" + six random letters
// or digits in it exclusively (owner read/write only,
// retried with new names up to 65536 times), opens it a second time and checks it is the same
// file, claims `bytes` of disk space with posix_fallocate, then unlinks the name.
// Texts: "无法创建临时文件: {}", "无法打开临时文件: {}", "无法分配磁盘缓存（需要约 {} MB）: {}".
Result<ScratchFile> create_disk_cache(std::uint64_t bytes, const std::filesystem::path& dir);

// The same without a file on disk: an anonymous memory file (memfd) of `bytes` bytes, whose
// pages are never written to the disk. For a machine with memory to spare; it is sparse,
// so it is only used when the memory is there. Texts as create_disk_cache.
Result<ScratchFile> create_memory_cache(std::uint64_t bytes);

// A shared mapping of the whole file, writable; "内存映射失败: {}" on failure.
Result<std::uint8_t*> map_scratch_file_writable(const ScratchFile& cache);
// A read-only shared mapping of the whole file; "内存映射失败: {}" on failure.
Result<std::uint8_t*> map_scratch_file_readonly(const ScratchFile& cache);
// Writes `size` bytes at `offset` of the file; "写入磁盘缓存失败: {}" on failure.
Status write_scratch_file(const ScratchFile& cache, std::uint64_t offset, const std::uint8_t* data, std::size_t size);
// The same through the file's descriptor (of a cache handed over with take_fd()).
Status write_scratch_file(int fd, std::uint64_t offset, const std::uint8_t* data, std::size_t size);
// Turns a writable mapping read-only once it is filled; "内存映射失败: {}" on failure.
Status seal_mapping(std::uint8_t* mapping, std::uint64_t bytes);
void unmap(std::uint8_t* mapping, std::uint64_t bytes);

}  // namespace quorvelin
