#include "tiler/output_dir.h"

#include <string>
#include <system_error>

#include "tiler/cut_job.h"
#include "common/text.h"

namespace quorvelin {

namespace fs = std::filesystem;

namespace {

// True when `inner` is `outer` or lies inside it, after resolving links and "..".
bool is_within(const fs::path& inner, const fs::path& outer) {
    std::error_code ec1, ec2;
    const fs::path a = fs::weakly_canonical(fs::absolute(inner), ec1);
    const fs::path b = fs::weakly_canonical(fs::absolute(outer), ec2);
    if (ec1 || ec2) return false;
    auto ia = a.begin();
    for (const fs::path& part : b) {
        if (part.empty()) continue;  // a trailing separator
        if (ia == a.end() || *ia != part) return false;
        ++ia;
    }
    return true;
}

}  // namespace

Status check_output_dir_reusable(const fs::path& output_dir, const fs::path& image_path) {
    const auto refuse = [&] { return make_error(fill_placeholders(kForeignOutputDirText, {output_dir.string()})); };
    if (is_within(image_path, output_dir)) return refuse();
    std::error_code ec;
    if (!fs::is_directory(output_dir, ec)) return ok_status();  // missing, or not a folder (refused later)
    fs::directory_iterator it(output_dir, ec);
    if (ec) return ok_status();  // the clearing step reports what is wrong with it
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path name = it->path().filename();
        std::error_code sec;
        const fs::file_status status = it->symlink_status(sec);
        if (sec) return refuse();
        if (name == "tiles" && fs::is_directory(status)) continue;
        if (name == "index.html" && fs::is_regular_file(status)) continue;
        return refuse();
    }
    // A listing that broke off part way leaves the folder's content unknown: clear nothing.
    if (ec) return make_error(fill_placeholders("无法读取输出目录：{}", {ec.message()}));
    return ok_status();
}

Status prepare_output_dir(const fs::path& output_dir) {
    std::error_code ec;
    fs::create_directories(output_dir, ec);
    if (ec) return make_error(fill_placeholders("无法创建输出目录：{}", {ec.message()}));
    if (fs::exists(output_dir, ec)) {
        if (!fs::is_directory(output_dir, ec)) {
            return make_error(fill_placeholders("输出路径不是文件夹：{}", {output_dir.string()}));
        }
        fs::directory_iterator it(output_dir, ec);
        if (ec) return make_error(fill_placeholders("无法读取输出目录：{}", {ec.message()}));
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return make_error(ec.message());
            const fs::path entry = it->path();
            std::error_code sec;
            const bool folder = fs::is_directory(entry, sec);  // links followed
            if (folder) {
                fs::remove_all(entry, sec);  // a link is removed itself, never followed
                if (sec) return make_error(fill_placeholders("清空目录失败 {}：{}", {entry.string(), sec.message()}));
            } else {
                fs::remove(entry, sec);
                if (sec) return make_error(fill_placeholders("清空文件失败 {}：{}", {entry.string(), sec.message()}));
            }
        }
        if (ec) return make_error(ec.message());
    }
    fs::create_directories(output_dir / "tiles", ec);
    if (ec) return make_error(ec.message());
    return ok_status();
}

}  // namespace quorvelin
