/*
 * Creates and opens files for the core. New files use O_CREAT|O_EXCL, so an existing entry or link
 * is never taken over, and a randomly named file is retried under a fresh name when the name is
 * taken. Regular files are opened without blocking on a FIFO. create_unnamed_file tries O_TMPFILE
 * first and falls back to create_unlinked_file, which builds on create_randomly_named_file_at.
 */
#include "common/file_open.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/errno_text.h"
#include "common/random_text.h"

namespace quorvelin {

Result<UniqueFd> create_new_file_at(int dir_fd, const std::string& name, int access, mode_t mode) {
    UniqueFd fd(::openat(dir_fd, name.c_str(), access | kNewFileFlags, mode));
    if (!fd) return make_error(errno_text(errno));
    return fd;
}

Result<NewFile> create_randomly_named_file_at(int dir_fd, const RandomFileName& name, int access, mode_t mode) {
    // Only a taken name (EEXIST) moves on to a new name; with attempts at 0 the loop never runs
    // and "File exists" is returned.
    for (int attempt = 0; attempt < name.attempts; ++attempt) {
        std::string candidate = name.prefix + random_text(name.random_length, name.alphabet);
        UniqueFd fd(::openat(dir_fd, candidate.c_str(), access | kNewFileFlags, mode));
        if (fd) return NewFile{std::move(fd), std::move(candidate)};
        if (errno != EEXIST) return make_error(errno_text(errno));
    }
    return make_error(errno_text(EEXIST));
}

Result<UniqueFd> open_regular_file(const std::filesystem::path& path, struct stat* info) {
    return open_regular_file_at(AT_FDCWD, path.native(), info);
}

Result<UniqueFd> open_regular_file_at(int dir_fd, const std::string& name, struct stat* info) {
    // O_NONBLOCK lets opening a FIFO that has no writer return at once; the type is then checked
    // on this descriptor, so the file checked is the file read.
    UniqueFd file(::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file) return make_error(errno_text(errno));
    struct stat own {};
    // A null info gets a local stat, so the type checks below always have a status.
    if (info == nullptr) info = &own;
    if (::fstat(file.get(), info) != 0) return make_error(errno_text(errno));
    if (S_ISDIR(info->st_mode)) return make_error(errno_text(EISDIR));
    if (!S_ISREG(info->st_mode)) return make_error(std::string(kNotRegularFileText));
    // The flag is cleared so that later reads wait normally; if F_GETFL fails, the descriptor
    // stays non-blocking.
    if (const int flags = ::fcntl(file.get(), F_GETFL); flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

std::variant<UniqueFd, UnlinkedFileFailure> create_unlinked_file(const std::filesystem::path& dir,
                                                                  std::string_view prefix) {
    const RandomFileName pattern{(dir / prefix).string(), 6, kLettersDigits, 65536};
    auto created = create_randomly_named_file_at(AT_FDCWD, pattern, O_RDWR, 0600);
    if (!created) return UnlinkedFileFailure{UnlinkedFileStep::create, created.error()};

    // Opened again by its name, which must still lead to the file just made.
    UniqueFd fd(::open(created->name.c_str(), O_RDWR | O_CLOEXEC));
    // errno is saved before fstat and unlink can overwrite it.
    const int open_err = errno;
    struct stat made {}, opened {};
    // Matching device and inode shows that the name still led to the created file when it was
    // opened again.
    const bool same = fd && ::fstat(created->fd.get(), &made) == 0 && ::fstat(fd.get(), &opened) == 0 &&
                      made.st_dev == opened.st_dev && made.st_ino == opened.st_ino;
    ::unlink(created->name.c_str());
    if (!same) {
        return UnlinkedFileFailure{UnlinkedFileStep::reopen,
                                   fd ? std::string("the temporary file was replaced") : errno_text(open_err)};
    }
    return fd;
}

std::variant<UniqueFd, UnlinkedFileFailure> create_unnamed_file(const std::filesystem::path& dir,
                                                                 std::string_view prefix) {
    UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd) return fd;
    // Any other failure, such as a missing folder, is reported rather than retried with a named
    // file.
    if (errno != EOPNOTSUPP && errno != EISDIR) return UnlinkedFileFailure{UnlinkedFileStep::create, errno_text(errno)};
    return create_unlinked_file(dir, prefix);
}

}  // namespace quorvelin
