#pragma once
// Tile file paths and writing one encoded file.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorvelin {

inline constexpr std::string_view kDefaultPathTemplate = "{z}/{x}_{y}.{ext}";

// The template as asked when it holds anything but white space, else the default.
std::string effective_path_template(const std::string& asked);

// Ok, or "路径模板无效：{}" for a template that could leave the tiles folder: an absolute
// one or one with a ".." component.
Status check_path_template(const std::string& path_template);

// The template with every "{z}", then "{x}", then "{y}", then "{ext}" replaced.
std::string tile_relative_path(std::string_view path_template, std::uint8_t zoom, std::uint32_t x, std::uint32_t y,
                               std::string_view extension);

// Writes `bytes` as the whole file `relative` ("/"-separated) below the folder open as
// `base_fd` (created or truncated, 0666 before the umask), making its missing folders inside
// that folder (0777 before the umask). Every step is taken from the folder before it and never
// follows a link; when the base folder has been removed, nothing is made anew. Failure: the
// system's text.
Status write_file_below(int base_fd, std::string_view relative, const std::vector<std::uint8_t>& bytes);

}  // namespace quorvelin
