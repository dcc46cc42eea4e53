#pragma once
// An owned file descriptor: closed once, on every path out.

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/errno_text.h"
#include "common/result.h"

namespace quorvelin {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Closes what is held (its failure unseen) and holds `fd` instead.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    // Closes now and reports the failure of close itself: a write the file system could not
    // finish may show only here. Failure: the system's text.
    Status close() {
        if (fd_ < 0) return ok_status();
        if (::close(std::exchange(fd_, -1)) != 0) return make_error(errno_text(errno));
        return ok_status();
    }

private:
    int fd_ = -1;
};

}  // namespace quorvelin
