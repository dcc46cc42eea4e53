/*
 * Creates and manages the temporary file that holds an image's pixels: either a file in a scratch
 * folder, unlinked right after it is reopened, or an anonymous memfd. DiskCache owns the
 * descriptor and closes it on destruction, unless release_fd has handed it away. The map functions
 * map the whole file shared, write_disk_cache fills it with pwrite, and seal_mapping makes a
 * filled writable mapping read-only. Callers should pass the byte count the cache was made with to
 * seal_mapping and unmap as well.
 */
#include "pixel_store/disk_cache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <utility>

#include "common/errno_text.h"
#include "pixel_store/memory_budget.h"
#include "pixel_store/scratch_folder.h"
#include "platform/folders.h"

namespace quorvelin {

// The moved-from cache is left with fd -1, so its destructor closes nothing.
DiskCache::DiskCache(DiskCache&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), bytes_(std::exchange(other.bytes_, 0)) {}

DiskCache& DiskCache::operator=(DiskCache&& other) noexcept {
    if (this != &other) {
        // Closes the descriptor this cache held before taking the other's; a self-move changes
        // nothing.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

DiskCache::~DiskCache() {
    if (fd_ >= 0) ::close(fd_);
}

// After this the destructor closes nothing, and the caller must close the returned descriptor.
int DiskCache::release_fd() { return std::exchange(fd_, -1); }

namespace {

// Six picks from 62 characters follow the prefix, so each attempt draws from 62 to the sixth
// names.
std::string random_name(std::mt19937_64& rng) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::uniform_int_distribution<int> pick(0, 61);
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name.push_back(alphabet[pick(rng)]);
    return name;
}

}  // namespace

Result<DiskCache> create_disk_cache(std::uint64_t bytes, const std::filesystem::path& dir) {
    if (const int err = make_scratch_folder(dir); err != 0) return make_error("无法创建临时文件: " + errno_text(err));
    std::random_device seed;
    // Two 32-bit draws from random_device fill the 64-bit seed.
    std::mt19937_64 rng((static_cast<std::uint64_t>(seed()) << 32) ^ seed());

    std::filesystem::path path;
    int created = -1;
    int err = EEXIST;
    // The loop retries only while the name already exists; any other errno ends it at once and is
    // reported below.
    for (int attempt = 0; attempt < 65536 && err == EEXIST; ++attempt) {
        path = dir / random_name(rng);
        created = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        err = created >= 0 ? 0 : errno;
    }
    if (created < 0) return make_error("无法创建临时文件: " + errno_text(err));

    // Reopen by name and make sure nobody swapped the file in between.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    // errno is saved right away, because fstat, unlink and close below may change it.
    const int open_err = errno;
    struct stat a {}, b {};
    // A matching device and inode means the reopened name still leads to the file this call
    // created.
    const bool same = fd >= 0 && ::fstat(created, &a) == 0 && ::fstat(fd, &b) == 0 && a.st_dev == b.st_dev &&
                      a.st_ino == b.st_ino;
    ::unlink(path.c_str());
    ::close(created);
    // By this point the name is unlinked and the creating descriptor is closed, so a failure here
    // leaves no file behind.
    if (!same) {
        if (fd >= 0) ::close(fd);
        return make_error("无法打开临时文件: " +
                          (fd < 0 ? errno_text(open_err) : std::string("the temporary file was replaced")));
    }
    // From here the cache owns fd, so the early return below closes it through the destructor.
    DiskCache cache(fd, bytes);

    // Claim the blocks now: a sparse file would fault with SIGBUS when the disk fills later.
    if (bytes > 0) {
        // posix_fallocate returns its error code instead of setting errno, which is why rc goes to
        // errno_text.
        const int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes));
        if (rc != 0) {
            // The size is shown in whole MiB, rounded down: 3 GiB shows as 3072.
            return make_error("无法分配磁盘缓存（需要约 " + std::to_string(bytes / 1048576) + " MB）: " + errno_text(rc));
        }
    }
    return cache;
}

Result<DiskCache> create_disk_cache(std::uint64_t bytes) { return create_disk_cache(bytes, temp_dir()); }

// Falls back to 0 when no process room can be measured.
std::uint64_t available_memory() { return measure_memory_room().process().value_or(0); }

Result<DiskCache> create_memory_cache(std::uint64_t bytes) {
    const int fd = ::memfd_create("quorvelin-pixels", MFD_CLOEXEC);
    if (fd < 0) return make_error("无法创建临时文件: " + errno_text(errno));
    DiskCache cache(fd, bytes);
    // Unlike create_disk_cache, this claims no blocks; ftruncate only sets the length.
    if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        return make_error("无法分配磁盘缓存（需要约 " + std::to_string(bytes / 1048576) + " MB）: " + errno_text(errno));
    }
    return cache;
}

Result<std::uint8_t*> map_disk_cache_writable(const DiskCache& cache) {
    // The whole length is mapped from offset 0; unmap needs the same byte count.
    void* p = ::mmap(nullptr, static_cast<std::size_t>(cache.bytes()), PROT_READ | PROT_WRITE, MAP_SHARED, cache.fd(), 0);
    if (p == MAP_FAILED) return make_error("内存映射失败: " + errno_text(errno));
    return static_cast<std::uint8_t*>(p);
}

Result<std::uint8_t*> map_disk_cache_readonly(const DiskCache& cache) {
    void* p = ::mmap(nullptr, static_cast<std::size_t>(cache.bytes()), PROT_READ, MAP_SHARED, cache.fd(), 0);
    if (p == MAP_FAILED) return make_error("内存映射失败: " + errno_text(errno));
    return static_cast<std::uint8_t*>(p);
}

Status write_disk_cache(const DiskCache& cache, std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
    return write_disk_cache(cache.fd(), offset, data, size);
}

Status write_disk_cache(int fd, std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
    // pwrite may write fewer bytes than asked, so the loop advances data, size and offset by what
    // was written. EINTR retries the same call, and a zero-byte write is reported as EIO so that
    // the loop cannot spin.
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return make_error("写入磁盘缓存失败: " + errno_text(n < 0 ? errno : EIO));
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return ok_status();
}

Status seal_mapping(std::uint8_t* mapping, std::uint64_t bytes) {
    // Covers the whole mapping; it fails if mapping was not returned by mmap.
    if (::mprotect(mapping, static_cast<std::size_t>(bytes), PROT_READ) != 0) {
        return make_error("内存映射失败: " + errno_text(errno));
    }
    return ok_status();
}

void unmap(std::uint8_t* mapping, std::uint64_t bytes) {
    // A null mapping is ignored, so this can be called for a map that never succeeded.
    if (mapping != nullptr) ::munmap(mapping, static_cast<std::size_t>(bytes));
}

}  // namespace quorvelin
