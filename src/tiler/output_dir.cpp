#include "tiler/output_dir.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include <sys/stat.h>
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
        if (name.string().rfind(kHoldingFolderPrefix, 0) == 0 && fs::is_directory(status)) continue;
        return refuse();
    }
    // A listing that broke off part way leaves the folder's content unknown: clear nothing.
    if (ec) return make_error(fill_placeholders("无法读取输出目录：{}", {ec.message()}));
    return ok_status();
}

Result<HoldingFolder> HoldingFolder::create(const fs::path& output_dir) {
    HoldingFolder folder;
    folder.output_ = output_dir;
    std::error_code ec;
    // The highest missing folder on the way, to be removed again if the cut fails.
    fs::path missing;
    for (fs::path p = fs::absolute(output_dir, ec); !ec && !p.empty(); p = p.parent_path()) {
        struct stat info{};
        if (::lstat(p.c_str(), &info) == 0 || errno != ENOENT) break;
        missing = p;
        if (p == p.parent_path()) break;
    }
    fs::create_directories(output_dir, ec);
    if (ec) return make_error(fill_placeholders("无法创建输出目录：{}", {ec.message()}));
    folder.made_from_ = missing;
    if (!fs::is_directory(output_dir, ec)) {
        return make_error(fill_placeholders("输出路径不是文件夹：{}", {output_dir.string()}));
    }
    std::string name = (output_dir / (std::string(kHoldingFolderPrefix) + "XXXXXX")).string();
    if (::mkdtemp(name.data()) == nullptr) {
        return make_error(fill_placeholders("无法创建输出目录：{}", {std::system_category().message(errno)}));
    }
    folder.holding_ = name;
    folder.tiles_ = folder.holding_ / "tiles";
    fs::create_directory(folder.tiles_, ec);
    if (ec) return make_error(fill_placeholders("无法创建输出目录：{}", {ec.message()}));
    return folder;
}

HoldingFolder::HoldingFolder(HoldingFolder&& other) noexcept { *this = std::move(other); }

HoldingFolder& HoldingFolder::operator=(HoldingFolder&& other) noexcept {
    if (this != &other) {
        discard();
        output_ = std::exchange(other.output_, {});
        holding_ = std::exchange(other.holding_, {});
        tiles_ = std::exchange(other.tiles_, {});
        made_from_ = std::exchange(other.made_from_, {});
    }
    return *this;
}

HoldingFolder::~HoldingFolder() { discard(); }

void HoldingFolder::discard() {
    if (holding_.empty() && made_from_.empty()) return;
    std::error_code ec;
    if (!holding_.empty()) fs::remove_all(holding_, ec);
    // Folders made for the output, innermost first, as long as nothing else was put there.
    if (!made_from_.empty()) {
        for (fs::path p = fs::absolute(output_, ec); !p.empty(); p = p.parent_path()) {
            if (!fs::remove(p, ec) || ec) break;  // only empty folders go
            if (p == made_from_ || p == p.parent_path()) break;
        }
    }
    holding_.clear();
    made_from_.clear();
}

Status HoldingFolder::adopt() {
    std::error_code ec;
    fs::directory_iterator it(output_, ec);
    if (ec) return make_error(fill_placeholders("无法读取输出目录：{}", {ec.message()}));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return make_error(ec.message());
        const fs::path entry = it->path();
        if (entry.filename() == holding_.filename()) continue;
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
    fs::rename(tiles_, output_ / "tiles", ec);
    if (ec) return make_error(ec.message());
    tiles_ = output_ / "tiles";
    made_from_.clear();  // the output folder is the cut's now
    fs::remove_all(holding_, ec);
    holding_.clear();
    return ok_status();
}

}  // namespace quorvelin
