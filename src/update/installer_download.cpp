#include "update/installer_download.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "common/ascii_case.h"
#include "common/errno_text.h"
#include "common/file_open.h"
#include "common/http_status.h"
#include "common/random_text.h"
#include "common/trim.h"
#include "common/unique_fd.h"
#include "common/unix_time.h"
#include "common/write_all.h"
#include "platform/config.h"
#include "platform/folders.h"
#include "platform/https_client.h"
#include "update/installer_name.h"

namespace quorvelin {

OrderedJson download_result_json(const DownloadResult& result) {
    OrderedJson out = OrderedJson::object();
    out["path"] = result.path;
    out["bytes"] = result.bytes;
    return out;
}

OrderedJson download_progress_json(std::uint64_t received, std::uint64_t total) {
    OrderedJson payload = OrderedJson::object();
    payload["received"] = received;
    payload["total"] = total;
    return payload;
}

DownloadProgressSteps::DownloadProgressSteps(std::uint64_t total)
    : total_(total), step_(total != 0 ? std::max<std::uint64_t>(total / 100, 65536) : 262144) {}

bool DownloadProgressSteps::due(std::uint64_t received) {
    if (received == total_ || received - last_ >= step_) {
        last_ = received;
        return true;
    }
    return false;
}

namespace {

constexpr long kWaitSeconds = 600;
constexpr std::size_t kPieceBytes = 65536;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Clears the way for a new ".part" file at `part` when what is there is not another download's:
// a link is removed (its target is never touched), a regular file that no download holds
// locked is a leftover of a failed download and is removed. False when the name must be left
// alone (held by another download, or not a file).
bool remove_leftover_part(int dir, const std::string& part) {
    struct stat st {};
    if (fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (S_ISLNK(st.st_mode)) return unlinkat(dir, part.c_str(), 0) == 0 || errno == ENOENT;
    if (!S_ISREG(st.st_mode)) return false;
    const UniqueFd old(openat(dir, part.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!old) return errno == ENOENT;
    if (flock(old.get(), LOCK_EX | LOCK_NB) != 0) return false;  // another download writes it
    struct stat held {};
    struct stat now {};
    if (fstat(old.get(), &held) != 0) return false;
    if (fstatat(dir, part.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, now)) {
        return unlinkat(dir, part.c_str(), 0) == 0 || errno == ENOENT;
    }
    return true;  // the name changed meanwhile: look again
}

// A new, empty, locked file in `dir` that is not yet linked under its final name: an unnamed
// file where the file system has them, else a randomly named one (`temp_name`). Failure: the
// system's text.
Result<UniqueFd> new_locked_file(int dir, bool unnamed, std::string& temp_name) {
    UniqueFd fd;
    if (unnamed) fd = UniqueFd(openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (!fd) {
        auto named = create_randomly_named_file_at(dir, {".quorvelin-", 12, kLowerLettersDigits, 16}, O_WRONLY, 0666);
        if (!named) {
            temp_name.clear();
            return std::move(named).take_error();
        }
        fd = std::move(named->fd);
        temp_name = std::move(named->name);
    }
    flock(fd.get(), LOCK_EX);  // a new file: nobody else can hold it
    return fd;
}

enum class Claim { claimed, taken, failed };

// Claims `name` for this download: nothing may exist at it, and its ".part" file is created new
// and locked before it appears under its name, so no other download takes it for a leftover.
// `error`: the system's text of a failure.
Claim claim_part(int dir, const std::string& name, UniqueFd& out, std::string& error) {
    struct stat st {};
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return Claim::taken;
    if (errno != ENOENT) {
        error = errno_text(errno);
        return Claim::failed;
    }
    const std::string part = name + ".part";
    std::string temp_name;
    auto made = new_locked_file(dir, true, temp_name);
    if (!made) {
        error = made.error();
        return Claim::failed;
    }
    UniqueFd fd = std::move(made).value();
    const auto discard_temp = [&] {
        if (!temp_name.empty()) unlinkat(dir, temp_name.c_str(), 0);
    };
    for (int attempt = 0; attempt < 4; ++attempt) {
        int rc = 0;
        if (temp_name.empty()) {
            const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
            rc = linkat(AT_FDCWD, self.c_str(), dir, part.c_str(), AT_SYMLINK_FOLLOW);
            if (rc != 0 && errno == ENOENT) {
                // No /proc: a named temporary file instead.
                auto named = new_locked_file(dir, false, temp_name);
                if (!named) {
                    error = named.error();
                    return Claim::failed;
                }
                fd = std::move(named).value();
                --attempt;
                continue;
            }
        } else {
            rc = linkat(dir, temp_name.c_str(), dir, part.c_str(), 0);
        }
        if (rc == 0) {
            discard_temp();
            out = std::move(fd);
            return Claim::claimed;
        }
        if (errno != EEXIST) {
            error = errno_text(errno);
            discard_temp();
            return Claim::failed;
        }
        if (!remove_leftover_part(dir, part)) break;
    }
    discard_temp();
    return Claim::taken;
}

// Why the finished download could not be put under its name.
struct MoveFailure {
    bool replaced = false;  // the ".part" name no longer holds the file this download wrote
    std::string text;
};

// Whether `part` in `dir` still names the regular file held open as `fd`.
bool part_names_held_file(int dir, const std::string& part, int fd) {
    struct stat held {};
    struct stat named {};
    if (fstat(fd, &held) != 0 || fstatat(dir, part.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return S_ISREG(named.st_mode) && S_ISREG(held.st_mode) && same_file(held, named);
}

// Puts the finished download, the file held open as `fd`, under the first free name of the
// sequence from `first_k` on, never replacing a file that appeared there, and never anything
// but that file: the new name is linked to the held file itself (through /proc/self/fd), and
// the ".part" name, checked to be that file, is removed after. Without /proc, the ".part"
// name is renamed right after the same check. Returns the name taken.
std::variant<std::string, MoveFailure> move_into_place(int dir, int fd, const std::string& part,
                                                       const std::string& name, int first_k, std::int64_t now) {
    if (!part_names_held_file(dir, part, fd)) {
        return MoveFailure{true, "下载中的文件 " + part + " 已被替换，未使用"};
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    bool through_proc = true;
    for (int k = first_k; k <= kNumberedNames + 1; ++k) {
        const std::string candidate = numbered_file_name(name, k, now);
        int err = 0;
        if (through_proc) {
            if (linkat(AT_FDCWD, self.c_str(), dir, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                if (part_names_held_file(dir, part, fd)) unlinkat(dir, part.c_str(), 0);
                return candidate;
            }
            err = errno;
            if (err == ENOENT && access("/proc/self/fd", F_OK) != 0) {
                through_proc = false;  // no /proc: by the checked name instead
                --k;
                continue;
            }
        } else {
            if (!part_names_held_file(dir, part, fd)) {
                return MoveFailure{true, "下载中的文件 " + part + " 已被替换，未使用"};
            }
            if (renameat2(dir, part.c_str(), dir, candidate.c_str(), RENAME_NOREPLACE) == 0) return candidate;
            err = errno;
            if (err == EINVAL || err == ENOSYS) {
                // A file system without the no-replace rename: a new link fails just the same
                // when the name is taken.
                if (linkat(dir, part.c_str(), dir, candidate.c_str(), 0) == 0) {
                    unlinkat(dir, part.c_str(), 0);
                    return candidate;
                }
                err = errno;
            }
        }
        if (err != EEXIST) return MoveFailure{false, errno_text(err)};
    }
    return MoveFailure{false, errno_text(EEXIST)};
}

// The stated body length: a Content-Length of decimal digits only; 0 otherwise.
std::uint64_t stated_length(const std::vector<HttpHeader>& headers) {
    for (const HttpHeader& h : headers) {
        if (!equals_ascii_ignoring_case(h.name, "content-length")) continue;
        const std::string_view v = trim_unicode_view(h.value);
        if (v.empty() || v.size() > 19) return 0;
        std::uint64_t n = 0;
        for (char c : v) {
            if (c < '0' || c > '9') return 0;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return n;
    }
    return 0;
}

// The Downloads folder, made when missing and held open for the download's life.
struct DownloadFolder {
    std::filesystem::path path;
    UniqueFd fd;
};

Result<DownloadFolder> open_download_folder() {
    auto folder = downloads_dir();
    if (!folder) return make_error("无法定位下载目录：" + folder.error());
    std::error_code ec;
    std::filesystem::create_directories(*folder, ec);
    if (ec) return make_error("创建下载目录失败：" + ec.message());
    UniqueFd fd(open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return make_error("创建下载目录失败：" + errno_text(errno));
    return DownloadFolder{std::move(*folder), std::move(fd)};
}

// The request for the installer at `address`, redirects followed only on the maker's site.
HttpRequest installer_request(const std::string& address, const std::string& domain) {
    HttpRequest request;
    request.url = address;
    request.headers = {{"User-Agent", "quorvelin-update-download"}};
    // A large installer over a slow line takes long: the limit is on connecting and on silence.
    request.connect_timeout_ms = kWaitSeconds * 1000;
    request.idle_timeout_s = kWaitSeconds;
    request.total_timeout_ms = 0;
    request.max_redirects = 5;
    request.redirect_allowed = [domain](const std::string& target) { return is_maker_site_address(target, domain); };
    return request;
}

// What the reply brings into the folder: the ".part" file claimed once a 2xx head is in, the
// body written into it, the progress told as it grows, and at the end the file put under its
// name.
class InstallerPart {
public:
    InstallerPart(int dir, std::string name, std::int64_t started, const DownloadProgressFn& progress)
        : dir_(dir), name_(std::move(name)), started_(started), progress_(progress) {}

    // Lets the request's head and body come here.
    void receive_into(HttpRequest& request) {
        request.on_head = [this](long status, const std::vector<HttpHeader>& headers) { take_head(status, headers); };
        request.sink = [this](std::string_view chunk) { return take_body(chunk); };
    }

    // How the reply ended: the first failure among the connection, its status, the ".part"
    // file and the body, in that order.
    Status check_reply(const Result<HttpResponse>& response) {
        if (response && !head_seen_) take_head(response->status, response->headers);
        if (!head_seen_) return make_error("下载失败：" + response.error());
        if (!is_success(status_)) return make_error("下载失败 HTTP " + status_text(status_));
        if (open_error_) return make_error("无法写入下载文件：" + *open_error_);
        if (write_error_) return make_error("写入下载文件失败：" + *write_error_);
        if (!response) return make_error("读取下载数据失败：" + response.error());
        return ok_status();
    }

    // Puts the finished file under the first free name of its sequence. Returns that name.
    Result<std::string> put_in_place() {
        auto moved = move_into_place(dir_, part_fd_.get(), part_name_, name_, claimed_k_, started_);
        if (auto* failure = std::get_if<MoveFailure>(&moved)) {
            // A file planted at the ".part" name is not this download's to remove.
            if (!failure->replaced && part_names_held_file(dir_, part_name_, part_fd_.get())) {
                unlinkat(dir_, part_name_.c_str(), 0);
            }
            return make_error("完成下载失败：" + failure->text);
        }
        part_fd_.reset();
        report(received_, total_ != 0 ? total_ : received_);
        return std::get<std::string>(std::move(moved));
    }

    std::uint64_t received() const { return received_; }

private:
    void report(std::uint64_t received, std::uint64_t total) const {
        if (progress_) progress_(received, total);
    }

    void take_head(long status, const std::vector<HttpHeader>& headers) {
        head_seen_ = true;
        status_ = status;
        if (!is_success(status_)) return;
        total_ = stated_length(headers);
        open_part();
    }

    // Picks the first free name and creates its ".part" file.
    void open_part() {
        for (int k = 0; k <= kNumberedNames + 1; ++k) {
            const std::string candidate = numbered_file_name(name_, k, started_);
            std::string error;
            switch (claim_part(dir_, candidate, part_fd_, error)) {
                case Claim::claimed:
                    part_name_ = candidate + ".part";
                    claimed_k_ = k;
                    steps_.emplace(total_);
                    report(0, total_);
                    return;
                case Claim::taken:
                    continue;
                case Claim::failed:
                    open_error_ = std::move(error);
                    return;
            }
        }
        open_error_ = errno_text(EEXIST);
    }

    bool take_body(std::string_view chunk) {
        if (!is_success(status_) || !part_fd_) return false;
        while (!chunk.empty()) {
            const std::string_view piece = chunk.substr(0, kPieceBytes);
            chunk.remove_prefix(piece.size());
            if (Status written = write_all(part_fd_.get(), piece); !written) {
                write_error_ = written.error();
                return false;
            }
            received_ += piece.size();
            if (steps_->due(received_)) report(received_, total_);
        }
        return true;
    }

    const int dir_;
    const std::string name_;
    const std::int64_t started_;
    const DownloadProgressFn& progress_;
    bool head_seen_ = false;
    long status_ = 0;
    std::uint64_t total_ = 0;
    std::uint64_t received_ = 0;
    UniqueFd part_fd_;
    std::string part_name_;
    int claimed_k_ = 0;
    std::optional<std::string> open_error_;
    std::optional<std::string> write_error_;
    std::optional<DownloadProgressSteps> steps_;
};

}  // namespace

Result<DownloadResult> download_installer(const DownloadProgressFn& progress, std::string_view url,
                                          std::string_view version) {
    const std::string address = trim_unicode(url);
    const std::string domain = config_value("UPDATE_SITE_DOMAIN");
    if (!is_maker_site_address(address, domain)) return make_error("更新地址无效，仅支持官网下载");
    auto folder = open_download_folder();
    if (!folder) return std::move(folder).take_error();
    InstallerPart part(folder->fd.get(), installer_file_name(address, version, config_value("INSTALLER_EXTENSION")),
                       static_cast<std::int64_t>(unix_now_secs()), progress);

    HttpsClient client;
    if (!client.ready()) return make_error("the HTTPS client could not be created");
    HttpRequest request = installer_request(address, domain);
    part.receive_into(request);
    const auto response = client.send(request);
    if (Status received = part.check_reply(response); !received) return std::move(received).take_error();

    auto name = part.put_in_place();
    if (!name) return std::move(name).take_error();
    return DownloadResult{(folder->path / *name).string(), part.received()};
}

}  // namespace quorvelin
