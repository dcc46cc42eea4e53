#include "tiler/output_dir.h"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include "common/folder_hold.h"
#include "common/random_text.h"
#include "common/text.h"

namespace quorvelin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOldTilesSuffix = "-tiles";
constexpr std::string_view kOldPageSuffix = "-index.html";

// The entry of `outer` that holds `inner` (or is it), after resolving links and "..": the
// first name of `inner` below `outer`. Nothing when `inner` lies elsewhere.
std::optional<std::string> entry_holding(const fs::path& inner, const fs::path& outer) {
    std::error_code ec1, ec2;
    const fs::path a = fs::weakly_canonical(fs::absolute(inner), ec1);
    const fs::path b = fs::weakly_canonical(fs::absolute(outer), ec2);
    if (ec1 || ec2) return std::nullopt;
    auto ia = a.begin();
    for (const fs::path& part : b) {
        if (part.empty()) continue;  // a trailing separator
        if (ia == a.end() || *ia != part) return std::nullopt;
        ++ia;
    }
    while (ia != a.end() && ia->empty()) ++ia;
    return ia == a.end() ? a.filename().string() : ia->string();
}

bool starts_with(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }
bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

TopEntryKind top_kind(EntryKind kind) {
    switch (kind) {
        case EntryKind::folder: return TopEntryKind::folder;
        case EntryKind::file: return TopEntryKind::file;
        case EntryKind::other: break;
    }
    return TopEntryKind::other;
}

// Entries an output folder may hold: an earlier output, a cut's own working entries, and the
// folders of projects made inside it (left as they are).
bool is_accepted(const FolderEntry& e) { return top_entry_role(e.name, top_kind(e.kind)) != TopEntryRole::foreign; }

std::string holding_name(const std::string& id) { return std::string(kHoldingFolderPrefix) + id; }
std::string old_tiles_name(const std::string& id) { return std::string(kOldOutputPrefix) + id + std::string(kOldTilesSuffix); }
std::string old_page_name(const std::string& id) { return std::string(kOldOutputPrefix) + id + std::string(kOldPageSuffix); }

// The id of an earlier output's entry set aside, or empty for another name.
std::string set_aside_id(const std::string& name) {
    if (!starts_with(name, kOldOutputPrefix)) return {};
    std::string_view rest = std::string_view(name).substr(kOldOutputPrefix.size());
    for (std::string_view suffix : {kOldTilesSuffix, kOldPageSuffix}) {
        if (ends_with(rest, suffix) && rest.size() > suffix.size()) return std::string(rest.substr(0, rest.size() - suffix.size()));
    }
    return {};
}

// Finishes what a swap under `id` left: while the holding folder still holds the new
// "index.html" the new output does not stand, so the new "tiles" goes back into the holding
// folder and the earlier output's entries go back in place. Each move is looked for anew, so
// running it again after a kill part way goes on where it stopped. A place that something else
// took meanwhile keeps it; what was set aside for it stays hidden and is cleared later.
Status restore_set_aside(int folder_fd, const fs::path& path, const std::string& id) {
    auto holding = open_folder_at(folder_fd, holding_name(id));
    if (!holding || !entry_exists(holding->get(), "index.html")) return ok_status();  // the new output stands
    const auto fail = [&](const std::string& name, const Status& status) {
        return make_error(fill_placeholders(kRestoreOutputText, {(path / name).string(), status.error()}));
    };
    if (!entry_exists(holding->get(), "tiles") && entry_exists(folder_fd, "tiles")) {
        if (Status moved = move_entry(folder_fd, "tiles", holding->get(), "tiles"); !moved) return fail("tiles", moved);
    }
    if (const std::string old = old_tiles_name(id); entry_exists(folder_fd, old) && !entry_exists(folder_fd, "tiles")) {
        if (Status moved = move_entry(folder_fd, old, folder_fd, "tiles"); !moved) return fail(old, moved);
    }
    if (const std::string old = old_page_name(id);
        entry_exists(folder_fd, old) && !entry_exists(folder_fd, "index.html")) {
        if (Status moved = move_entry(folder_fd, old, folder_fd, "index.html"); !moved) return fail(old, moved);
    }
    return ok_status();
}

std::string random_id() { return random_text(8, kLowerLettersDigits); }

}  // namespace

Result<OutputFolder> OutputFolder::claim(const fs::path& output_dir, const fs::path& image_path) {
    const std::string text = output_dir.string();
    if (Status absolute = check_absolute_output_dir(text); !absolute) return std::move(absolute).take_error();
    OutputFolder folder;
    folder.path_ = output_dir;
    folder.image_ = image_path;
    std::error_code ec;
    // The highest missing folder on the way, to be removed again if the cut fails.
    const fs::path normal = output_dir.lexically_normal();
    folder.made_path_ = normal.has_filename() ? normal : normal.parent_path();
    fs::path missing;
    for (fs::path p = folder.made_path_; !p.empty(); p = p.parent_path()) {
        struct stat info{};
        if (::lstat(p.c_str(), &info) == 0 || errno != ENOENT) break;
        missing = p;
        if (p == p.parent_path()) break;
    }
    const auto not_a_folder = [&] { return make_error(fill_placeholders("输出路径不是文件夹：{}", {text})); };
    if (fs::exists(output_dir, ec) && !fs::is_directory(output_dir, ec)) return not_a_folder();
    fs::create_directories(output_dir, ec);
    if (ec) return make_error(fill_placeholders("无法创建输出目录：{}", {ec.message()}));
    folder.made_from_ = missing;
    // The folder itself may be reached through a link the user chose; all below it is not.
    folder.folder_.reset(::open(output_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.folder_.valid()) {
        if (errno == ENOTDIR) return not_a_folder();
        return make_error(fill_placeholders("无法读取输出目录：{}", {errno_text(errno)}));
    }
    // The hold lives with the open folder: it outlasts every rename inside it and ends with
    // the process. A folder held by another cut or by an upload is left as it is.
    if (Status held = hold_open_folder(folder.folder_.get(), FolderUse::cut, text); !held) {
        folder.made_from_.clear();  // the one holding it may have made it a moment ago: it is theirs
        return std::move(held).take_error();
    }
    if (Status ok = folder.guard(); !ok) return std::move(ok).take_error();
    return folder;
}

OutputFolder::OutputFolder(OutputFolder&& other) noexcept { *this = std::move(other); }

OutputFolder& OutputFolder::operator=(OutputFolder&& other) noexcept {
    if (this != &other) {
        discard();
        path_ = std::exchange(other.path_, {});
        image_ = std::exchange(other.image_, {});
        folder_ = std::move(other.folder_);
        holding_ = std::move(other.holding_);
        tiles_ = std::move(other.tiles_);
        id_ = std::exchange(other.id_, {});
        made_from_ = std::exchange(other.made_from_, {});
        made_path_ = std::exchange(other.made_path_, {});
    }
    return *this;
}

OutputFolder::~OutputFolder() { discard(); }

Status OutputFolder::guard() const {
    auto entries = list_folder(folder_.get());
    // A listing that broke off part way leaves the folder's content unknown: clear nothing.
    if (!entries) return make_error(fill_placeholders("无法读取输出目录：{}", {entries.error()}));
    // What is in the way, the first by name, so that the same folder always names the same.
    std::optional<std::string> in_way = entry_holding(image_, path_);
    for (const FolderEntry& e : *entries) {
        if (!is_accepted(e) && (!in_way || e.name < *in_way)) in_way = e.name;
    }
    if (in_way) return make_error(fill_placeholders(kForeignOutputDirText, {path_.string(), *in_way}));
    return ok_status();
}

Status OutputFolder::prepare() {
    if (Status ok = guard(); !ok) return ok;
    auto entries = list_folder(folder_.get());
    if (!entries) return make_error(fill_placeholders("无法读取输出目录：{}", {entries.error()}));
    // Every swap a killed cut may have begun: its holding folder, its entries set aside.
    std::set<std::string> swaps;
    for (const FolderEntry& e : *entries) {
        if (std::string id = set_aside_id(e.name); !id.empty()) swaps.insert(std::move(id));
        if (starts_with(e.name, kHoldingFolderPrefix)) swaps.insert(e.name.substr(kHoldingFolderPrefix.size()));
    }
    for (const std::string& id : swaps) {
        if (Status ok = restore_set_aside(folder_.get(), path_, id); !ok) return ok;
    }
    // What killed cuts left, now that an earlier output is back in place: nobody else can be
    // using it while the folder is locked. Whatever cannot be removed stays hidden for later.
    entries = list_folder(folder_.get());
    if (!entries) return make_error(fill_placeholders("无法读取输出目录：{}", {entries.error()}));
    for (const FolderEntry& e : *entries) {
        if (is_cut_working_name(e.name)) (void)remove_tree_at(folder_.get(), e.name);
    }

    // The holding folder stands where the cut's "tiles" folder is made: a failure to make it
    // answers with the system's text alone, as that of the "tiles" folder does.
    for (int attempt = 0; !holding_.valid(); ++attempt) {
        std::string id = random_id();
        if (::mkdirat(folder_.get(), holding_name(id).c_str(), 0700) != 0) {
            if (errno == EEXIST && attempt < 100) continue;
            return make_error(errno_text(errno));
        }
        id_ = std::move(id);
        auto opened = open_folder_at(folder_.get(), holding_name(id_));
        if (!opened) return std::move(opened).take_error();
        holding_ = std::move(opened).value();
    }
    if (::mkdirat(holding_.get(), "tiles", 0777) != 0) return make_error(errno_text(errno));
    auto tiles = open_folder_at(holding_.get(), "tiles");
    if (!tiles) return std::move(tiles).take_error();
    tiles_ = std::move(tiles).value();
    return ok_status();
}

Status OutputFolder::check_in_place() const {
    const auto vanished = [&] { return make_error(fill_placeholders(kOutputDirVanishedText, {path_.string()})); };
    struct stat named{}, open{};
    if (::stat(path_.c_str(), &named) != 0 || ::fstat(folder_.get(), &open) != 0 || open.st_nlink == 0 ||
        named.st_dev != open.st_dev || named.st_ino != open.st_ino) {
        return vanished();
    }
    if (holding_.valid() && !same_entry(holding_.get(), folder_.get(), holding_name(id_))) return vanished();
    if (tiles_.valid() && !same_entry(tiles_.get(), holding_.get(), "tiles")) return vanished();
    return ok_status();
}

Status OutputFolder::publish(const SwapHook& hook) {
    if (Status ok = check_in_place(); !ok) return ok;
    if (Status ok = guard(); !ok) return ok;
    const int folder = folder_.get();
    const std::string old_page = old_page_name(id_);
    const std::string old_tiles = old_tiles_name(id_);
    const auto run = [&](SwapStep step, const std::function<Status()>& action) {
        if (hook) {
            if (Status injected = hook(step); !injected) return injected;
        }
        return action();
    };
    // Before the new output stands, a failure puts the earlier one back (what cannot be put
    // back now, the next cut puts back) and answers with the failure's own text.
    const auto undo = [&](Status failed) {
        (void)restore_set_aside(folder, path_, id_);
        return failed;
    };
    const auto wrapped = [&](std::string_view pattern, const char* name, Status failed) {
        return make_error(fill_placeholders(pattern, {(path_ / name).string(), failed.error()}));
    };

    if (entry_exists(folder, "index.html")) {
        Status moved = run(SwapStep::page_aside, [&] { return move_entry(folder, "index.html", folder, old_page); });
        if (!moved) return undo(wrapped("清空文件失败 {}：{}", "index.html", std::move(moved)));
    }
    if (entry_exists(folder, "tiles")) {
        Status moved = run(SwapStep::tiles_aside, [&] { return move_entry(folder, "tiles", folder, old_tiles); });
        if (!moved) return undo(wrapped("清空目录失败 {}：{}", "tiles", std::move(moved)));
    }
    if (Status moved = run(SwapStep::tiles_in, [&] { return move_entry(holding_.get(), "tiles", folder, "tiles"); });
        !moved) {
        return undo(std::move(moved));
    }
    if (Status moved =
            run(SwapStep::page_in, [&] { return move_entry(holding_.get(), "index.html", folder, "index.html"); });
        !moved) {
        return undo(std::move(moved));
    }
    // The new output stands. What of the earlier one cannot be removed now, the next cut does.
    tiles_.reset();
    (void)run(SwapStep::remove_old, [&] {
        Status tiles = remove_tree_at(folder, old_tiles);
        Status page = remove_tree_at(folder, old_page);
        return tiles ? page : tiles;
    });
    (void)remove_tree_at(folder, holding_name(id_));
    holding_.reset();
    id_.clear();
    made_from_.clear();  // the output folder is the cut's now
    return ok_status();
}

void OutputFolder::discard() {
    if (holding_.valid()) {
        // An earlier output still set aside (a put-back that failed) needs the holding folder
        // to tell the next cut what to put back: it stays then.
        const bool set_aside =
            entry_exists(folder_.get(), old_page_name(id_)) || entry_exists(folder_.get(), old_tiles_name(id_));
        if (!set_aside && same_entry(holding_.get(), folder_.get(), holding_name(id_))) {
            (void)remove_tree_at(folder_.get(), holding_name(id_));
        }
    }
    tiles_.reset();
    holding_.reset();
    id_.clear();
    // Folders made for the output, innermost first, as long as nothing else was put there
    // (rmdir removes only an empty folder, never a link).
    if (!made_from_.empty()) {
        for (fs::path p = made_path_; !p.empty(); p = p.parent_path()) {
            if (::rmdir(p.c_str()) != 0) break;
            if (p == made_from_ || p == p.parent_path()) break;
        }
        made_from_.clear();
    }
    folder_.reset();  // ends the lock
}

}  // namespace quorvelin
