/*
 * Writes a whole buffer with write(2), looping over short and interrupted writes.
 */
#include "common/write_all.h"

#include <unistd.h>

#include <cerrno>

#include "common/errno_text.h"

namespace quorvelin {

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return make_error(errno_text(errno));
        // A zero return would loop forever, so it is reported as EIO.
        if (n == 0) return make_error(errno_text(EIO));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok_status();
}

}  // namespace quorvelin
