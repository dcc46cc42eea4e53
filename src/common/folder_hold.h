#pragma once
// The hold a cut or an upload keeps on an output folder for its whole run: one at a time, so a
// cut never writes into a folder being read, nor two runs read or write one folder at once.
// The hold lives with the open folder (an advisory lock on it), outlasts every rename inside it
// and ends when the folder is closed or the process ends; it changes nothing in the folder.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

namespace quorvelin {

// What holds a folder.
enum class FolderUse { cut, upload };

// The refusals, with the folder as it was given.
inline constexpr std::string_view kFolderCutRunningText = "输出目录正被另一个切图任务使用：{}";
inline constexpr std::string_view kFolderUploadRunningText = "该目录正在上传，请等上传结束：{}";

// Holds the folder open as `folder_fd` for `use`, for as long as that open folder lives. Fails
// with the refusal of the use that holds it already, naming `shown`. A file system that cannot
// lock a folder (some network ones) runs without the hold.
Status hold_open_folder(int folder_fd, FolderUse use, const std::string& shown);

// An upload's hold: the folder opened (links followed) and held until this object ends.
class FolderHold {
public:
    // Failure: the refusal of hold_open_folder, or "读取目录失败: {}" with the system's text.
    static Result<FolderHold> take(const std::filesystem::path& folder, FolderUse use);

    // The held folder, open: what lies in it is reached from here, so that the folder renamed
    // or another put in its place while the hold lasts changes nothing of what is read.
    int fd() const { return folder_.get(); }

private:
    UniqueFd folder_;  // the hold ends when it is closed
};

}  // namespace quorvelin
