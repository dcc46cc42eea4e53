#include "tiler/tile_writer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include "common/text.h"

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
std::string errno_text(int code) { return std::system_category().message(code); }

int open_for_write(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}
}  // namespace

Status write_file_once(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    int fd = open_for_write(path);
    if (fd < 0 && errno == ENOENT && path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        // Another task may have made the same folder at the same moment: only the retry decides.
        fd = open_for_write(path);
        if (fd < 0 && ec) return make_error(ec.message());
    }
    if (fd < 0) return make_error(errno_text(errno));
    const std::uint8_t* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            ::close(fd);
            return make_error(errno_text(code));
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return make_error(errno_text(errno));
    return ok_status();
}

}  // namespace quorvelin
