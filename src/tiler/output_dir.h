#pragma once
// The cut's output folder: refusing folders that hold anything a cut did not make, and
// clearing an earlier cut's output.

#include <filesystem>

#include "common/result.h"

namespace quorvelin {

// Ok when `output_dir` is missing, empty or holds nothing but a "tiles" folder and an
// "index.html" file, and does not hold the source image; else "输出目录不为空，且不是切图输出目录：{}".
Status check_output_dir_reusable(const std::filesystem::path& output_dir, const std::filesystem::path& image_path);

// Creates the folder (with parents), removes every entry in it (links themselves, never what
// they point to) and creates its "tiles" folder.
Status prepare_output_dir(const std::filesystem::path& output_dir);

}  // namespace quorvelin
