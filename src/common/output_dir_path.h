#pragma once
// The output folder's path as a cut and an upload take it: complete, from the root. A relative
// path would name a folder by the process's working folder, which the user never sees.

#include <string>
#include <string_view>

#include "common/result.h"
#include "common/text.h"

namespace quorvelin {

inline constexpr std::string_view kRelativeOutputDirText = "输出目录必须是完整的绝对路径（以 / 开头）：{}";

// Ok for a path that starts with "/"; else kRelativeOutputDirText with the path (an empty path
// included).
inline Status check_absolute_output_dir(std::string_view output_dir) {
    if (output_dir.empty() || output_dir.front() != '/') {
        return make_error(fill_placeholders(kRelativeOutputDirText, {output_dir}));
    }
    return ok_status();
}

}  // namespace quorvelin
