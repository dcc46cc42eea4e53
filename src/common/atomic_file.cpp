#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include "common/errno_text.h"

namespace quorvelin {
namespace {

// Closes a descriptor once, on every path out.
class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports the failure of close itself (a late write error shows up here).
    int close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_;
};

std::string random_suffix() {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof kChars) - 2);
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(kChars[pick(device)]);
    return out;
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// The file a write to `target` lands in: a link is followed to the file it names.
std::filesystem::path resolve_target(const std::filesystem::path& target) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(target, ec)) return target;
    auto resolved = std::filesystem::weakly_canonical(target, ec);
    return ec ? target : resolved;
}

}  // namespace

Status write_file_atomically(const std::filesystem::path& requested, std::string_view bytes) {
    const std::filesystem::path target = resolve_target(requested);
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";

    // The new file, beside the old one so that the rename stays within one file system.
    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = folder / std::string(".").append(target.filename().string()).append(".tmp-").append(random_suffix());
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return make_error(errno_text(errno));
    }
    if (fd < 0) return make_error(errno_text(EEXIST));
    FileHandle file(fd);
    auto fail = [&temp](int err) -> Status {
        ::unlink(temp.c_str());
        return make_error(errno_text(err));
    };

    // A replaced file keeps its permissions.
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        if (::fchmod(file.get(), old.st_mode & 07777) != 0) return fail(errno);
    }
    if (int err = write_all(file.get(), bytes)) return fail(err);
    if (::fsync(file.get()) != 0) return fail(errno);
    if (int err = file.close()) return fail(err);
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);

    // Make the rename itself durable; a folder that cannot be synced is not an error.
    if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return ok_status();
}

std::string file_too_large_text(std::uint64_t max_bytes) {
    return "the file is larger than " + std::to_string(max_bytes / (1024 * 1024)) + " MiB";
}

Result<std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    // Without O_NONBLOCK, opening a FIFO waits for a writer; the mode is cleared again once the
    // file is known to be regular.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return make_error(errno_text(errno));
    FileHandle file(fd);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return make_error(errno_text(errno));
    if (S_ISDIR(info.st_mode)) return make_error(errno_text(EISDIR));
    if (!S_ISREG(info.st_mode)) return make_error(std::string(kNotRegularFileText));
    if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return make_error(file_too_large_text(max_bytes));
    if (const int flags = ::fcntl(file.get(), F_GETFL); flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    std::string out;
    out.reserve(static_cast<std::size_t>(info.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(file.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(errno_text(errno));
        }
        if (n == 0) break;
        // The file may grow while it is read.
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) return make_error(file_too_large_text(max_bytes));
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

Status create_folders(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return make_error(ec.message());
    return ok_status();
}

}  // namespace quorvelin
