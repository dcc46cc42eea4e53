/*
 * Serves a request body made of a text head, a file's bytes read by offset, and a text tail,
 * without loading the file into memory. read maps each offset into one of the three parts and
 * returns bytes from only one part per call. A failure is kept in failure_ and signalled by
 * nullopt.
 */
#include "cloud/upload_body.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/errno_text.h"

namespace quorvelin {

namespace {

// pread until it gives something, fails or finds the end (0).
ssize_t read_at(int fd, char* buffer, std::size_t count, std::uint64_t offset) {
    for (;;) {
        const ssize_t got = ::pread(fd, buffer, count, static_cast<off_t>(offset));
        // Only EINTR is retried; any other failure, and the end of the file, go back to the
        // caller.
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

// Copies what of `part` (which starts `offset` bytes before) fits.
std::size_t copy_from(const std::string& part, std::uint64_t offset, char* buffer, std::size_t capacity) {
    // read only calls this with offset inside the part, so the subtraction stays non-negative.
    const std::size_t n = std::min<std::size_t>(capacity, part.size() - static_cast<std::size_t>(offset));
    std::memcpy(buffer, part.data() + offset, n);
    return n;
}

}  // namespace

FileBody::FileBody(UniqueFd file, std::uint64_t file_size, std::string head, std::string tail)
    : file_(std::move(file)), file_size_(file_size), head_(std::move(head)), tail_(std::move(tail)) {}

Status FileBody::check_readable() const {
    char first = 0;
    // One byte read at offset 0 brings a read error to light before sending starts; an empty file
    // reads 0 bytes and passes.
    if (read_at(file_.get(), &first, 1, 0) < 0) return make_error(errno_text(errno));
    return ok_status();
}

std::optional<std::size_t> FileBody::read(std::uint64_t offset, char* buffer, std::size_t capacity) {
    // With a head of 10 bytes, a file of 100 and a tail of 5: offset 105 gives in_file 95 and
    // reads at most 5 file bytes, while offset 112 gives in_file 102 and copies from tail offset
    // 2.
    if (capacity == 0 || offset >= size()) return 0;
    if (offset < head_.size()) return copy_from(head_, offset, buffer, capacity);
    const std::uint64_t in_file = offset - head_.size();
    if (in_file >= file_size_) return copy_from(tail_, in_file - file_size_, buffer, capacity);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, file_size_ - in_file));
    const ssize_t got = read_at(file_.get(), buffer, want, in_file);
    if (got < 0) {
        failure_ = errno_text(errno);
        return std::nullopt;
    }
    // Zero bytes before file_size_ is reached means the file is now shorter than it was when its
    // size was taken.
    if (got == 0) {
        failure_ = std::string(kFileShrankText);
        return std::nullopt;
    }
    return static_cast<std::size_t>(got);
}

}  // namespace quorvelin
