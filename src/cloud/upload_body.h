#pragma once
// The body of one file's upload request, read from the file's descriptor as it is sent: the
// bytes before the file (a Qiniu form's head), the file, the bytes after it (the form's tail).
// The request holds only what libcurl asks for at a time, whatever the file's size, and can be
// read again from its start.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

namespace quorvelin {

// The reason given when a file ends before the length announced for it.
inline constexpr std::string_view kFileShrankText = "文件在上传期间变短了";

class FileBody {
public:
    // `file_size` bytes of `file` (its size when it was opened) between `head` and `tail`.
    FileBody(UniqueFd file, std::uint64_t file_size, std::string head = {}, std::string tail = {});

    std::uint64_t size() const { return head_.size() + file_size_ + tail_.size(); }

    // Whether the file gives its first byte (an empty file: whether it can be read at all),
    // before any request is formed. Failure: the system's text.
    Status check_readable() const;

    // Fills `buffer` with up to `capacity` bytes from `offset` on; says how many (at least one
    // while offset < size()). Nothing when the file cannot be read there: the reason is then
    // kept in failure().
    std::optional<std::size_t> read(std::uint64_t offset, char* buffer, std::size_t capacity);

    // Why the last read failed: the system's text or kFileShrankText; empty while none did.
    const std::string& failure() const { return failure_; }

private:
    UniqueFd file_;
    std::uint64_t file_size_;
    std::string head_;
    std::string tail_;
    std::string failure_;
};

}  // namespace quorvelin
