#pragma once
// Reading and writing whole files the core keeps.
//
// A write never leaves a half-written file behind: the bytes go to a new file in the same
// folder, are flushed to the disk, and the new file is then renamed over the old one. A crash
// or a full disk leaves either the old content or the new one.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/file_open.h"  // kNotRegularFileText
#include "common/result.h"

namespace quorvelin {

// Writes `bytes` as the whole content of `target`. The folder must exist. A new file gets
// the permissions 0666 less the process's file-creation mask; a file being replaced keeps
// its permissions. A link is followed: the file it points at is replaced. Only a regular file
// is replaced: a folder, FIFO, device or socket at `target` (or where its link points) is
// refused with not_regular_target_text and left as it is, never opened. Failure: that text or
// the system's error text; `target` is then unchanged.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// "目标已存在且不是普通文件（{kind}），未写入：{target}", the kind one of "文件夹", "命名管道",
// "设备", "套接字" or "特殊文件" by the file type bits of `mode`.
std::string not_regular_target_text(const std::filesystem::path& target, mode_t mode);

// Removes what writes of `target` killed midway left in its folder: the regular files named as
// write_file_atomically names its new files (".", the name of `target`, ".tmp-" and eight
// lower-case letters or digits). Every other entry stays, and so does an entry of that name
// that is a folder or a link (and what the link points at). A link at `target` is not followed:
// only the folder named is looked at. Call it only while holding a lock that every writer of
// `target` takes first, so that no write in progress loses its file. Nothing is reported: what
// cannot be removed stays for a later call.
void remove_leftover_temp_files(const std::filesystem::path& target);

// The largest file read_whole_file takes in by default: far above any file the core keeps or
// reads for the page, far below what would exhaust memory.
inline constexpr std::uint64_t kMaxReadFileBytes = 256ull * 1024 * 1024;

// The whole content of a regular file of at most `max_bytes`. It is opened without waiting
// (a FIFO with no writer never blocks the caller) and refused when it is not a regular file.
// Failure: the system's error text, kNotRegularFileText (a FIFO, device or socket), the
// system's "Is a directory" for a folder, or file_too_large_text(max_bytes).
Result<std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t max_bytes = kMaxReadFileBytes);

// read_whole_file's reading and rules, the content appended to `out` (a buffer kept for its
// capacity); `max_bytes` counts what this file adds. On failure `out` is as it was. Failure:
// read_whole_file's texts, or the system's text for memory that cannot be had.
Status append_whole_file(const std::filesystem::path& path, std::string& out,
                         std::uint64_t max_bytes = kMaxReadFileBytes);

// "the file is larger than {} MiB"
std::string file_too_large_text(std::uint64_t max_bytes);

// Creates `folder` and its missing parents (0777 less the mask); an existing folder is fine.
// Failure: the system's error text.
Status create_folders(const std::filesystem::path& folder);

// The text read_whole_file's callers report for a file that is not UTF-8.
inline constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";

}  // namespace quorvelin
