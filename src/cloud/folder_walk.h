#pragma once
// The files of an output folder, found by a depth-first walk that follows symbolic links, and
// each opened again to be sent. Both go name by name from the folder held open, never by a
// path text, so that the folder renamed, or another put at its name, while an upload runs
// changes nothing of what is found and read.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace quorvelin {

struct FoundFile {
    std::filesystem::path absolute;  // the folder path as given joined with the names below it
    std::string relative;            // below the root, "/"-separated UTF-8 (U+FFFD for other bytes)
    std::string entry;               // the names below the folder walked, "/"-separated, as bytes
    dev_t device = 0;                // the file found (links followed): device and inode
    ino_t inode = 0;
};

// Appends every regular file below the folder open as `folder_fd` (`shown`: its path as given,
// which `absolute` starts with; it is never opened) to `out`, in the order the system lists the
// entries. Links are followed; a link to a folder that is already being walked further up
// (same device and inode) is skipped, so a cycle ends. Broken links, sockets and devices are
// skipped, and so is, at the top of the output folder, what the cut leaves alone or works in
// there (common/output_names.h): the folders of later projects made inside it
// ("20261215-101010"), whatever they hold, and a cut's working entries (".quorvelin-cut-…",
// ".quorvelin-old-…"). Failure: "读取目录失败: {}" when a folder cannot be listed, the
// system's text when an entry cannot be read.
Status collect_files_at(int folder_fd, const std::filesystem::path& shown, std::vector<FoundFile>& out);

// The same for `folder` (a folder at or below `root`, opened here), with relative paths below
// `root`; the top-level rule applies only when `folder` is `root`.
Status collect_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                     std::vector<FoundFile>& out);

// The reason given when the name of a file found leads to another file by the time it is read.
inline constexpr std::string_view kFileReplacedText = "文件在上传期间已被替换";

// `found` opened again for reading from the folder open as `folder_fd` that it was found in,
// name by name with links followed as the walk followed them, and checked to be the very file
// the walk found (device and inode). `info` gets its status. Failure: the system's text,
// "not a regular file", or kFileReplacedText.
Result<UniqueFd> open_found_file(int folder_fd, const FoundFile& found, struct stat& info);

}  // namespace quorvelin
