#pragma once
// The cut's output folder: refusing folders that hold anything a cut did not make, the
// holding folder a cut writes its tiles into, and putting them in place of an earlier
// cut's output once the cut has succeeded.

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace quorvelin {

// Names of holding folders start so; a folder of that name (left by a cut that was killed)
// counts as a cut's own.
inline constexpr std::string_view kHoldingFolderPrefix = ".quorvelin-cut-";

// Ok when `output_dir` is missing, empty or holds nothing but a "tiles" folder, an
// "index.html" file and holding folders, and does not hold the source image; else
// "输出目录不为空，且不是切图输出目录：{}".
Status check_output_dir_reusable(const std::filesystem::path& output_dir, const std::filesystem::path& image_path);

// A folder inside the output folder that receives the cut's tiles (its "tiles" folder) while
// the cut runs, so that an earlier output stays as it was until the cut has succeeded.
// Unless adopted, it is removed when destroyed, with the output folder itself (and the
// parents made for it) when the cut had to make them and they are still empty.
class HoldingFolder {
public:
    // Creates the output folder (with parents) when missing, and the holding folder in it.
    // "无法创建输出目录：{}" or "输出路径不是文件夹：{}".
    static Result<HoldingFolder> create(const std::filesystem::path& output_dir);

    HoldingFolder() = default;
    HoldingFolder(HoldingFolder&& other) noexcept;
    HoldingFolder& operator=(HoldingFolder&& other) noexcept;
    HoldingFolder(const HoldingFolder&) = delete;
    HoldingFolder& operator=(const HoldingFolder&) = delete;
    ~HoldingFolder();

    const std::filesystem::path& tiles_dir() const { return tiles_; }

    // Removes every entry of the output folder but this holding folder (links themselves,
    // never what they point to), moves the tiles folder into the output folder and removes
    // the holding folder. "清空目录失败 {}：{}", "清空文件失败 {}：{}" or the system's text.
    Status adopt();

private:
    void discard();

    std::filesystem::path output_;
    std::filesystem::path holding_;
    std::filesystem::path tiles_;
    std::filesystem::path made_from_;  // the highest folder made for the output folder, if any
};

}  // namespace quorvelin
