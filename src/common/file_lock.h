#pragma once
// An advisory lock on a file, shared by every process of the user that takes it: while one
// process holds it, another's acquire waits. The lock goes with the FileLock (its descriptor is
// closed) or with the process; programs the process starts never inherit it.

#include <filesystem>

#include "common/result.h"

namespace quorvelin {

class FileLock {
public:
    // Opens `file`, creating it empty when it is missing (0666 less the mask; a link is
    // refused), and waits until this process holds its lock. The folder must exist. Failure:
    // the system's error text.
    static Result<FileLock> acquire(const std::filesystem::path& file);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace quorvelin
