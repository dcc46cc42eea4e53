#pragma once
// Whether the machine offers a GPU to draw with: a DRM render node ("renderD…") in the device
// folder. Without one, GL is software (Mesa's llvmpipe), and the web view's accelerated
// compositing only adds seconds of shader compilation before the window's first paint.

#include <filesystem>

namespace quorvelin {

// `dri_folder` is /dev/dri on Linux; a missing or unreadable folder has no render node.
bool render_node_present(const std::filesystem::path& dri_folder = "/dev/dri");

}  // namespace quorvelin
