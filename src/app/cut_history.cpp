#include "app/cut_history.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <utility>

#include "common/atomic_file.h"
#include "common/errno_text.h"
#include "common/json_read.h"
#include "common/json_text.h"
#include "common/json_write.h"
#include "common/record_key_list.h"
#include "common/record_shape.h"
#include "common/text.h"
#include "common/utf8.h"

namespace quorvelin {
namespace {

// The keys of an entry in declaration order: the one list that reading and writing share.
constexpr auto kEntryKeys = std::tuple{
    record_key("id", &CutHistoryItem::id),
    record_key("createdAt", &CutHistoryItem::createdAt),
    record_key("title", &CutHistoryItem::title),
    record_key("imagePath", &CutHistoryItem::imagePath),
    record_key("outputDir", &CutHistoryItem::outputDir),
    record_key("previewHtml", &CutHistoryItem::previewHtml, kMayBeAbsent),
    record_key("mapProvider", &CutHistoryItem::mapProvider, kMayBeAbsent),
    record_key("tilesWritten", &CutHistoryItem::tilesWritten, kMayBeAbsent),
    record_key("minZoom", &CutHistoryItem::minZoom, kMayBeAbsent),
    record_key("maxZoom", &CutHistoryItem::maxZoom, kMayBeAbsent),
    record_key("tileSize", &CutHistoryItem::tileSize, kMayBeAbsent),
    record_key("format", &CutHistoryItem::format, kMayBeAbsent),
    record_key("pathTemplate", &CutHistoryItem::pathTemplate, kMayBeAbsent),
    record_key("project", &CutHistoryItem::project),
    record_key("result", &CutHistoryItem::result, kMayBeAbsent),
};

// Where the entries stand in the file: a list of records. Their own keys are unique; the free
// JSON of `project` and `result` may repeat keys, the last value holding.
const RecordShape kEntryShape;
const RecordShape kHistoryShape{true, &kEntryShape, {}};

// The free JSON of an entry's member (by key in the object form, by position in the array
// form), moved out and left null in its place; null when the entry has no such member.
Json take_free_member(Json& entry, const char* key, std::size_t position) {
    Json* member = nullptr;
    if (entry.is_object()) {
        if (auto it = entry.find(key); it != entry.end()) member = &*it;
    } else if (entry.is_array() && position < entry.size()) {
        member = &entry[position];
    }
    return member != nullptr ? std::exchange(*member, nullptr) : Json(nullptr);
}

// The entries of a history value, or nothing when any part of it is not a history. The value
// is taken apart as it is read (its free JSON moved, each entry emptied once read), so that
// the list and the value it came from are never both held whole.
std::optional<std::vector<CutHistoryItem>> parse_history(Json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<CutHistoryItem> items;
    items.reserve(value.size());
    for (auto& entry : value) {
        Json project = take_free_member(entry, "project", 13);
        Json result = take_free_member(entry, "result", 14);
        auto item = read_cut_history_item(entry);
        if (!item) return std::nullopt;
        item->project = std::move(project);
        item->result = std::move(result);
        items.push_back(std::move(item).value());
        entry = nullptr;
    }
    return items;
}

// The name of the `n`th set-aside copy (from 1): "cut_history.json.bak", then ".bak.2", ...
std::string backup_name(int n) {
    std::string name(kCutHistoryBackupName);
    if (n > 1) name.append(".").append(std::to_string(n));
    return name;
}

// More set-aside copies than anyone keeps: past this the history is left unwritten.
constexpr int kMaxBackups = 10000;

// Renames `from` to `to` unless `to` exists (as anything, a dangling link included): 0, or the
// error number (EEXIST when the name is taken).
int rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the no-replace rename: a new link fails just the same when the name
    // is taken.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

// Moves the history file to the first free backup name. A file that has gone is fine.
Status set_aside_history(const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / kCutHistoryFileName;
    for (int n = 1; n <= kMaxBackups; ++n) {
        const int err = rename_without_replacing(file, folder / backup_name(n));
        if (err == 0 || err == ENOENT) return ok_status();
        if (err != EEXIST) return make_error(errno_text(err));
    }
    return make_error(errno_text(EEXIST));
}

}  // namespace

Result<CutHistoryItem> read_cut_history_item(const Json& value) {
    return read_record_keys<CutHistoryItem>(value, "CutHistoryItem", kEntryKeys);
}

OrderedJson cut_history_item_json(const CutHistoryItem& item) {
    // Free JSON keeps the byte order of its keys: a sorted value is copied member by member.
    return record_json(item, kEntryKeys);
}

OrderedJson cut_history_json(const std::vector<CutHistoryItem>& items) {
    OrderedJson out = OrderedJson::array();
    for (const auto& item : items) out.push_back(cut_history_item_json(item));
    return out;
}

LoadedHistory load_cut_history(const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / kCutHistoryFileName;
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(file, ec);
    if (ec || status.type() == std::filesystem::file_type::not_found) return {};

    LoadedHistory out;
    out.unreadable = true;
    auto text = read_whole_file(file, kCutHistoryMaxFileBytes);
    if (!text || !is_valid_utf8(*text)) return out;
    auto value = parse_json(*text);
    if (!value || repeated_record_key(*text, kHistoryShape)) return out;
    std::string().swap(*text);  // no longer needed: its memory goes before the list is made
    auto items = parse_history(*value);
    if (!items) return out;
    out.items = std::move(*items);
    out.unreadable = false;
    return out;
}

Status save_cut_history(const std::filesystem::path& folder, const std::vector<CutHistoryItem>& items,
                        bool keep_unreadable) {
    const std::string text = write_json_pretty(cut_history_json(items));
    if (text.size() > kCutHistoryMaxFileBytes) return make_error(cut_history_too_large_text());
    if (auto made = create_folders(folder); !made) return made;
    // A file that cannot be set aside keeps the list unwritten rather than lose what it held.
    if (keep_unreadable) {
        if (auto kept = set_aside_history(folder); !kept) return kept;
    }
    return write_file_atomically(folder / kCutHistoryFileName, text);
}

std::string cut_history_too_large_text() {
    return "历史记录文件将超过 " + std::to_string(kCutHistoryMaxFileBytes / (1024 * 1024)) +
           " MiB 的上限，未保存：请先删除占用较大的记录";
}

std::string new_uuid_v4() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        std::fputs("random source failed while making an id\n", stderr);
        std::abort();
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0x0F]);
    }
    return out;
}

std::string local_time_text() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(buf, n);
}

void fill_cut_history_item(CutHistoryItem& item) {
    if (is_all_white_space(item.id)) item.id = new_uuid_v4();
    if (is_all_white_space(item.createdAt)) item.createdAt = local_time_text();
}

void add_to_cut_history(std::vector<CutHistoryItem>& items, CutHistoryItem item) {
    std::erase_if(items, [&](const CutHistoryItem& old) { return old.outputDir == item.outputDir; });
    items.insert(items.begin(), std::move(item));
    if (items.size() > kCutHistoryLimit) items.resize(kCutHistoryLimit);
}

void remove_from_cut_history(std::vector<CutHistoryItem>& items, std::string_view id) {
    std::erase_if(items, [&](const CutHistoryItem& old) { return old.id == id; });
}

}  // namespace quorvelin
