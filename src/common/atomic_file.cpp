#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/errno_text.h"
#include "common/file_open.h"
#include "common/folder_list.h"
#include "common/random_text.h"
#include "common/unique_fd.h"
#include "common/write_all.h"

namespace quorvelin {
namespace {

// The file a write to `target` lands in: a link is followed to the file it names.
std::filesystem::path resolve_target(const std::filesystem::path& target) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(target, ec)) return target;
    auto resolved = std::filesystem::weakly_canonical(target, ec);
    return ec ? target : resolved;
}

// The new file of a write to a file named `file_name`: ".", the name, ".tmp-" and then
// kTempRandomLength characters of kLowerLettersDigits.
constexpr std::string_view kTempInfix = ".tmp-";
constexpr std::size_t kTempRandomLength = 8;

std::string temp_name_prefix(std::string_view file_name) {
    return std::string(".").append(file_name).append(kTempInfix);
}

bool is_temp_name_of(std::string_view name, std::string_view file_name) {
    const std::string prefix = temp_name_prefix(file_name);
    if (name.size() != prefix.size() + kTempRandomLength || name.substr(0, prefix.size()) != prefix) return false;
    return name.substr(prefix.size()).find_first_not_of(kLowerLettersDigits) == std::string_view::npos;
}

}  // namespace

std::string not_regular_target_text(const std::filesystem::path& target, mode_t mode) {
    std::string_view kind = "特殊文件";
    if (S_ISDIR(mode)) kind = "文件夹";
    else if (S_ISFIFO(mode)) kind = "命名管道";
    else if (S_ISCHR(mode) || S_ISBLK(mode)) kind = "设备";
    else if (S_ISSOCK(mode)) kind = "套接字";
    return std::string("目标已存在且不是普通文件（").append(kind).append("），未写入：").append(target.string());
}

Status write_file_atomically(const std::filesystem::path& requested, std::string_view bytes) {
    const std::filesystem::path target = resolve_target(requested);
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";

    // Only a regular file is replaced: a rename would put the new file in place of a FIFO or a
    // device (or fail on a folder only once the new file is written). Its status is taken
    // without opening it, so a FIFO is never waited on.
    struct stat old {};
    const bool exists = ::stat(target.c_str(), &old) == 0;
    if (exists && !S_ISREG(old.st_mode)) return make_error(not_regular_target_text(requested, old.st_mode));

    // The new file, beside the old one so that the rename stays within one file system.
    const RandomFileName temp_name{(folder / temp_name_prefix(target.filename().string())).string(), kTempRandomLength,
                                   kLowerLettersDigits, 16};
    auto created = create_randomly_named_file_at(AT_FDCWD, temp_name, O_WRONLY, 0666);
    if (!created) return std::move(created).take_error();
    UniqueFd& file = created->fd;
    const std::string& temp = created->name;
    auto fail = [&temp](Status failed) -> Status {
        ::unlink(temp.c_str());
        return failed;
    };

    // A replaced file keeps its permissions.
    if (exists) {
        if (::fchmod(file.get(), old.st_mode & 07777) != 0) return fail(make_error(errno_text(errno)));
    }
    if (Status written = write_all(file.get(), bytes); !written) return fail(std::move(written));
    if (::fsync(file.get()) != 0) return fail(make_error(errno_text(errno)));
    if (Status closed = file.close(); !closed) return fail(std::move(closed));
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(make_error(errno_text(errno)));

    // Make the rename itself durable; a folder that cannot be synced is not an error.
    if (const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) ::fsync(dir.get());
    return ok_status();
}

void remove_leftover_temp_files(const std::filesystem::path& target) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    const std::string file_name = target.filename().string();
    const UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_fd) return;
    const auto entries = list_folder(folder_fd.get());
    if (!entries) return;
    for (const FolderEntry& entry : *entries) {
        if (entry.kind != EntryKind::file || !is_temp_name_of(entry.name, file_name)) continue;
        // unlinkat without AT_REMOVEDIR never removes a folder, and removes a link that took the
        // name since, not what it points at.
        ::unlinkat(folder_fd.get(), entry.name.c_str(), 0);
    }
}

std::string file_too_large_text(std::uint64_t max_bytes) {
    return "the file is larger than " + std::to_string(max_bytes / (1024 * 1024)) + " MiB";
}

Status append_whole_file(const std::filesystem::path& path, std::string& out, std::uint64_t max_bytes) {
    struct stat info {};
    auto file = open_regular_file(path, &info);
    if (!file) return std::move(file).take_error();
    if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return make_error(file_too_large_text(max_bytes));
    const std::size_t start = out.size();
    std::size_t used = start;
    try {
        // Room for the stated size and one byte more, which shows whether the file grew.
        out.resize(used + static_cast<std::size_t>(info.st_size) + 1);
        for (;;) {
            if (used == out.size()) out.resize(out.size() + 64 * 1024);
            const ssize_t got = ::read(file->get(), out.data() + used, out.size() - used);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                const int err = errno;
                out.resize(start);
                return make_error(errno_text(err));
            }
            if (got == 0) break;
            used += static_cast<std::size_t>(got);
            // The file may grow while it is read.
            if (used - start > max_bytes) {
                out.resize(start);
                return make_error(file_too_large_text(max_bytes));
            }
        }
        out.resize(used);
    } catch (const std::bad_alloc&) {
        out.resize(start);
        return make_error(errno_text(ENOMEM));
    } catch (const std::length_error&) {
        out.resize(start);
        return make_error(errno_text(EFBIG));
    }
    return ok_status();
}

Result<std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    std::string out;
    if (Status read = append_whole_file(path, out, max_bytes); !read) return std::move(read).take_error();
    return out;
}

Status create_folders(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return make_error(ec.message());
    return ok_status();
}

}  // namespace quorvelin
