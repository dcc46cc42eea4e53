#pragma once
// Reading and writing whole files the core keeps.
//
// A write never leaves a half-written file behind: the bytes go to a new file in the same
// folder, are flushed to the disk, and the new file is then renamed over the old one. A crash
// or a full disk leaves either the old content or the new one.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvelin {

// Writes `bytes` as the whole content of `target`. The folder must exist. A new file gets
// the permissions 0666 less the process's file-creation mask; a file being replaced keeps
// its permissions. A link is followed: the file it points at is replaced. Failure: the
// system's error text; `target` is then unchanged.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// The whole content of a file. Failure: the system's error text.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Creates `folder` and its missing parents (0777 less the mask); an existing folder is fine.
// Failure: the system's error text.
Status create_folders(const std::filesystem::path& folder);

// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The text read_whole_file's callers report for a file that is not UTF-8.
inline constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";

}  // namespace quorvelin
