#pragma once
// The files of an output folder, found by a depth-first walk that follows symbolic links.

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace quorvelin {

struct FoundFile {
    std::filesystem::path absolute;  // the folder path as given joined with the names below it
    std::string relative;            // below the root, "/"-separated UTF-8 (U+FFFD for other bytes)
};

// Appends every regular file below `folder` (a folder at or below `root`) to `out`, in the
// order the system lists the entries. Links are followed; a link to a folder that is already
// being walked further up (same device and inode) is skipped, so a cycle ends. Broken links,
// sockets and devices are skipped, and so is, at the top of the output folder, what the cut
// leaves alone or works in there (common/output_names.h): the folders of later projects made
// inside it ("20261215-101010"), whatever they hold, and a cut's working entries
// (".quorvelin-cut-…", ".quorvelin-old-…"). Failure: "读取目录失败: {}" when a folder cannot be
// listed, the system's text when an entry cannot be read.
Status collect_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                     std::vector<FoundFile>& out);

}  // namespace quorvelin
