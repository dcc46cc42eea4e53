#include "app/cut_history.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <system_error>

#include "common/atomic_file.h"
#include "common/json_read.h"
#include "common/json_text.h"
#include "common/json_write.h"
#include "common/text.h"

namespace quorvelin {
namespace {

// The entries of a history value, or nothing when any part of it is not a history.
std::optional<std::vector<CutHistoryItem>> parse_history(const Json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<CutHistoryItem> items;
    items.reserve(value.size());
    for (const auto& entry : value) {
        auto item = read_cut_history_item(entry);
        if (!item) return std::nullopt;
        items.push_back(std::move(item).value());
    }
    return items;
}

}  // namespace

Result<CutHistoryItem> read_cut_history_item(const Json& value) {
    CutHistoryItem item;
    const std::vector<FieldRule> fields = {
        field("id", item.id, read_string),
        field("createdAt", item.createdAt, read_string),
        field("title", item.title, read_string),
        field("imagePath", item.imagePath, read_string),
        field("outputDir", item.outputDir, read_string),
        field("previewHtml", item.previewHtml, read_string, true),
        field("mapProvider", item.mapProvider, read_string, true),
        field("tilesWritten", item.tilesWritten, read_u64, true),
        field("minZoom", item.minZoom, read_u8, true),
        field("maxZoom", item.maxZoom, read_u8, true),
        field("tileSize", item.tileSize, read_u32, true),
        field("format", item.format, read_string, true),
        field("pathTemplate", item.pathTemplate, read_string, true),
        json_field("project", item.project),
        json_field("result", item.result, true),
    };
    if (auto err = read_record(value, "CutHistoryItem", fields)) return make_error(*err);
    return item;
}

OrderedJson cut_history_item_json(const CutHistoryItem& item) {
    OrderedJson out = OrderedJson::object();
    out["id"] = item.id;
    out["createdAt"] = item.createdAt;
    out["title"] = item.title;
    out["imagePath"] = item.imagePath;
    out["outputDir"] = item.outputDir;
    out["previewHtml"] = item.previewHtml;
    out["mapProvider"] = item.mapProvider;
    out["tilesWritten"] = item.tilesWritten;
    out["minZoom"] = item.minZoom;
    out["maxZoom"] = item.maxZoom;
    out["tileSize"] = item.tileSize;
    out["format"] = item.format;
    out["pathTemplate"] = item.pathTemplate;
    // Free JSON keeps the byte order of its keys: the sorted value is copied member by member.
    out["project"] = OrderedJson(item.project);
    out["result"] = OrderedJson(item.result);
    return out;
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
    auto text = read_whole_file(file);
    if (!text || !is_valid_utf8(*text)) return out;
    auto value = parse_json_strict(*text);
    if (!value) return out;
    auto items = parse_history(*value);
    if (!items) return out;
    out.items = std::move(*items);
    out.unreadable = false;
    return out;
}

Status save_cut_history(const std::filesystem::path& folder, const std::vector<CutHistoryItem>& items,
                        bool keep_unreadable) {
    if (auto made = create_folders(folder); !made) return made;
    const std::filesystem::path file = folder / kCutHistoryFileName;
    if (keep_unreadable) {
        std::error_code ec;
        std::filesystem::rename(file, folder / kCutHistoryBackupName, ec);
        // The file may have gone since it was read; anything else keeps the list unwritten
        // rather than lose what the file held.
        if (ec && ec != std::errc::no_such_file_or_directory) return make_error(ec.message());
    }
    return write_file_atomically(file, write_json_pretty(cut_history_json(items)));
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
