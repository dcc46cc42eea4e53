#include "common/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <utility>

#include "common/errno_text.h"

namespace quorvelin {

Result<FileLock> FileLock::acquire(const std::filesystem::path& file) {
    // O_CLOEXEC: a program started while the lock is held (a file manager, a browser) would
    // otherwise keep it for as long as it runs.
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666));
    if (!fd) return make_error(errno_text(errno));
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return make_error(errno_text(errno));
    }
    return FileLock(std::move(fd));
}

}  // namespace quorvelin
