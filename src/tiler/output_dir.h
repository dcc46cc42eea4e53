#pragma once
// The cut's output folder. A cut claims it for its whole life (a second cut into it is
// refused), refuses it when it holds anything a cut did not make, writes the new output into a
// holding folder inside it, and at the end sets the earlier output aside, moves the new one in
// and only then removes the earlier one: a failure puts the earlier output back, and after a
// kill at any moment the next cut into the folder finds the earlier or the new output whole.
// The folders of projects made inside it ("20261215-101010") are neighbours: never in the way,
// never touched. A folder an upload is reading is refused as one another cut holds is
// (common/folder_hold.h).

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/folder_hold.h"
#include "common/output_dir_path.h"  // kRelativeOutputDirText
#include "common/output_names.h"
#include "common/result.h"
#include "tiler/folder_fd.h"

namespace quorvelin {

// The folder, then the first entry by name that is in the way.
inline constexpr std::string_view kForeignOutputDirText = "输出目录不为空，且不是切图输出目录：{}（{}）";
inline constexpr std::string_view kOutputDirInUseText = kFolderCutRunningText;
inline constexpr std::string_view kOutputDirVanishedText = "切图期间输出目录被删除或移走：{}";
inline constexpr std::string_view kRestoreOutputText = "恢复上次的输出失败 {}：{}";

// The steps of putting a new output in place, in their order.
enum class SwapStep {
    page_aside,   // the earlier "index.html" renamed to ".quorvelin-old-<id>-index.html"
    tiles_aside,  // the earlier "tiles" renamed to ".quorvelin-old-<id>-tiles"
    tiles_in,     // the new "tiles" moved in from the holding folder
    page_in,      // the new "index.html" moved in: from here on the new output stands
    remove_old,   // the earlier output removed
};
// Called before each step; an error makes that step fail with its text (tests only).
using SwapHook = std::function<Status(SwapStep)>;

class OutputFolder {
public:
    // Refuses a relative path; creates the folder (with parents, 0777 before the umask) when
    // missing, opens it, locks it for this object's life and checks that it holds nothing but
    // an earlier output and a cut's own working entries, nor the source image.
    static Result<OutputFolder> claim(const std::filesystem::path& output_dir,
                                      const std::filesystem::path& image_path);

    OutputFolder() = default;
    OutputFolder(OutputFolder&& other) noexcept;
    OutputFolder& operator=(OutputFolder&& other) noexcept;
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;
    // Removes the holding folder (unless the output was published), and the output folder
    // with the parents made for it when they are still empty; releases the lock.
    ~OutputFolder();

    // Checks the folder again, puts back an earlier output that a killed cut had set aside
    // (or removes it when the killed cut's new output stands), removes what killed cuts left,
    // and makes the holding folder with its "tiles" folder.
    Status prepare();

    // The holding folder's "tiles" folder and the holding folder itself (for "index.html").
    int tiles_fd() const { return tiles_.get(); }
    int holding_fd() const { return holding_.get(); }

    // Ok while the output folder is where it was and the holding folder with its "tiles" folder
    // is still inside it; else kOutputDirVanishedText.
    Status check_in_place() const;

    // Checks the folder again and puts the holding folder's output in place of the earlier one.
    // A failure before the new output stands puts the earlier one back; one after it (removing
    // the earlier output) is no failure, and the next cut clears what is left.
    Status publish(const SwapHook& hook = {});

private:
    Status guard() const;
    void discard();

    std::filesystem::path path_;
    std::filesystem::path image_;
    UniqueFd folder_;   // the output folder, locked
    UniqueFd holding_;  // the holding folder inside it
    UniqueFd tiles_;    // its "tiles" folder
    std::string id_;    // the holding folder's name is kHoldingFolderPrefix + id_
    std::filesystem::path made_from_;  // the highest folder made for the output folder, if any
    std::filesystem::path made_path_;  // the output folder's path, normalised
};

}  // namespace quorvelin
