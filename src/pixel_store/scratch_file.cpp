/*
 * Creates, maps, writes and seals the scratch files that hold pixel data. A file is either a disk
 * file in a scratch folder, unlinked and fully allocated, or a memfd sized with ftruncate. Callers
 * create a cache and map it whole, writable or read-only. They then write rows at absolute offsets
 * with pwrite, and seal or unmap the mapping with the same byte count.
 */
#include "pixel_store/scratch_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <variant>
#include <string>
#include <utility>

#include "common/errno_text.h"
#include "common/file_open.h"
#include "pixel_store/scratch_folder.h"

namespace quorvelin {

Result<ScratchFile> create_disk_cache(std::uint64_t bytes, const std::filesystem::path& dir) {
    if (const int err = make_scratch_folder(dir); err != 0) return make_error("无法创建临时文件: " + errno_text(err));
    auto made = create_unlinked_file(dir, ".tmp");
    // The failure records which step failed, which picks between the create text and the open
    // text.
    if (auto* failure = std::get_if<UnlinkedFileFailure>(&made)) {
        return make_error((failure->step == UnlinkedFileStep::create ? "无法创建临时文件: " : "无法打开临时文件: ") +
                          failure->text);
    }
    ScratchFile cache(std::get<UniqueFd>(std::move(made)), bytes);
    const int fd = cache.fd();

    // Claim the blocks now: a sparse file would fault with SIGBUS when the disk fills later.
    if (bytes > 0) {
        // posix_fallocate returns its error number instead of setting errno. The size in the text
        // is whole MiB, rounded down, so 3 GiB shows as 3072.
        const int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes));
        if (rc != 0) {
            return make_error("无法分配磁盘缓存（需要约 " + std::to_string(bytes / 1048576) + " MB）: " + errno_text(rc));
        }
    }
    return cache;
}

Result<ScratchFile> create_memory_cache(std::uint64_t bytes) {
    ScratchFile cache(UniqueFd(::memfd_create("quorvelin-pixels", MFD_CLOEXEC)), bytes);
    if (cache.fd() < 0) return make_error("无法创建临时文件: " + errno_text(errno));
    const int fd = cache.fd();
    // ftruncate only sets the length; pages are allocated as they are touched.
    if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        return make_error("无法分配磁盘缓存（需要约 " + std::to_string(bytes / 1048576) + " MB）: " + errno_text(errno));
    }
    return cache;
}

Result<std::uint8_t*> map_scratch_file_writable(const ScratchFile& cache) {
    void* p = ::mmap(nullptr, static_cast<std::size_t>(cache.bytes()), PROT_READ | PROT_WRITE, MAP_SHARED, cache.fd(), 0);
    if (p == MAP_FAILED) return make_error("内存映射失败: " + errno_text(errno));
    return static_cast<std::uint8_t*>(p);
}

Result<std::uint8_t*> map_scratch_file_readonly(const ScratchFile& cache) {
    void* p = ::mmap(nullptr, static_cast<std::size_t>(cache.bytes()), PROT_READ, MAP_SHARED, cache.fd(), 0);
    if (p == MAP_FAILED) return make_error("内存映射失败: " + errno_text(errno));
    return static_cast<std::uint8_t*>(p);
}

Status write_scratch_file(const ScratchFile& cache, std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
    return write_scratch_file(cache.fd(), offset, data, size);
}

Status write_scratch_file(int fd, std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        // An interrupted call is retried. A zero-byte write is reported as EIO so that the loop
        // cannot spin.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return make_error("写入磁盘缓存失败: " + errno_text(n < 0 ? errno : EIO));
        // Short writes advance data, size and offset together, and the loop writes the remainder.
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return ok_status();
}

Status seal_mapping(std::uint8_t* mapping, std::uint64_t bytes) {
    if (::mprotect(mapping, static_cast<std::size_t>(bytes), PROT_READ) != 0) {
        return make_error("内存映射失败: " + errno_text(errno));
    }
    return ok_status();
}

void unmap(std::uint8_t* mapping, std::uint64_t bytes) {
    // A null mapping is ignored, so an unset mapping may be passed.
    if (mapping != nullptr) ::munmap(mapping, static_cast<std::size_t>(bytes));
}

}  // namespace quorvelin
