#include "tiler/tile_writer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <vector>
#include <unistd.h>

#include "common/file_open.h"
#include "common/text.h"
#include "common/write_all.h"
#include "tiler/folder_fd.h"

namespace quorvelin {

std::string effective_path_template(const std::string& asked) {
    if (is_all_white_space(asked)) return std::string(kDefaultPathTemplate);
    return asked;
}

Status check_path_template(const std::string& path_template) {
    // A NUL byte would cut every tile path short where the system reads it.
    bool bad = (!path_template.empty() && path_template.front() == '/') ||
               path_template.find('\0') != std::string::npos;
    std::size_t start = 0;
    while (!bad && start <= path_template.size()) {
        std::size_t end = path_template.find('/', start);
        if (end == std::string::npos) end = path_template.size();
        if (path_template.compare(start, end - start, "..") == 0) bad = true;
        start = end + 1;
    }
    if (bad) return make_error(fill_placeholders("路径模板无效：{}", {path_template}));
    return ok_status();
}

namespace {
void replace_all(std::string& text, std::string_view what, std::string_view with) {
    std::size_t pos = 0;
    while ((pos = text.find(what, pos)) != std::string::npos) {
        text.replace(pos, what.size(), with);
        pos += with.size();
    }
}
}  // namespace

std::string tile_relative_path(std::string_view path_template, std::uint8_t zoom, std::uint32_t x, std::uint32_t y,
                               std::string_view extension) {
    std::string out(path_template);
    replace_all(out, "{z}", std::to_string(zoom));
    replace_all(out, "{x}", std::to_string(x));
    replace_all(out, "{y}", std::to_string(y));
    replace_all(out, "{ext}", extension);
    return out;
}

namespace {

// The folder `name` inside `dir_fd`, made when missing (by another task at the same moment,
// too), opened without following a link; -1 with errno set on failure.
int enter_folder(int dir_fd, const std::string& name) {
    int fd = ::openat(dir_fd, name.c_str(), kFolderBelowFlags);
    if (fd >= 0 || errno != ENOENT) return fd;
    if (::mkdirat(dir_fd, name.c_str(), 0777) != 0 && errno != EEXIST) return -1;
    return ::openat(dir_fd, name.c_str(), kFolderBelowFlags);
}

}  // namespace

Status write_file_below(int base_fd, std::string_view relative, const std::vector<std::uint8_t>& bytes) {
    // The path's parts; empty ones and "." name the folder they are in.
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        const std::string_view part = relative.substr(start, end - start);
        if (part == "..") return make_error(errno_text(EINVAL));  // never out of the base folder
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = end + 1;
    }
    if (parts.empty()) return make_error(errno_text(EISDIR));
    UniqueFd folder;
    int dir = base_fd;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const int next = enter_folder(dir, parts[i]);
        if (next < 0) return make_error(errno_text(errno));
        folder.reset(next);
        dir = next;
    }
    UniqueFd file(::openat(dir, parts.back().c_str(), kRewrittenFileFlags, 0666));
    if (!file.valid()) return make_error(errno_text(errno));
    const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (Status written = write_all(file.get(), content); !written) return written;
    // A write the file system could not finish may show only when the file is closed.
    return file.close();
}

}  // namespace quorvelin
