#pragma once
// An advisory lock on a file, shared by every process of the user that takes it: while one
// process holds it, another's acquire waits. The lock goes with the FileLock (its descriptor is
// closed) or with the process; programs the process starts never inherit it.

#include <filesystem>
#include <utility>

#include "common/result.h"
#include "common/unique_fd.h"

namespace quorvelin {

class FileLock {
public:
    // Opens `file`, creating it empty when it is missing (0666 less the mask; a link is
    // refused), and waits until this process holds its lock. The folder must exist. Failure:
    // the system's error text.
    static Result<FileLock> acquire(const std::filesystem::path& file);

private:
    explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace quorvelin
