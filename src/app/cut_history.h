#pragma once
// The cut history: the finished cuts the page recorded, newest first, kept in
// "cut_history.json" in the application data folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace quorvelin {

// One finished cut. The core fills in `id` and `createdAt` when they are blank, keeps one
// entry per `outputDir`, deletes by `id`, and otherwise keeps every field as it came.
struct CutHistoryItem {
    std::string id;
    std::string createdAt;
    std::string title;
    std::string imagePath;
    std::string outputDir;
    std::string previewHtml;
    std::string mapProvider;
    std::uint64_t tilesWritten = 0;
    std::uint8_t minZoom = 0;
    std::uint8_t maxZoom = 0;
    std::uint32_t tileSize = 0;
    std::string format;
    std::string pathTemplate;
    Json project;  // the page's project record; free JSON, null accepted
    Json result;   // the page's copy of the cut result; free JSON
};

inline constexpr std::size_t kCutHistoryLimit = 40;
inline constexpr std::string_view kCutHistoryFileName = "cut_history.json";
// Where an unreadable history file is set aside when a new list replaces it: the first of
// "cut_history.json.bak", "cut_history.json.bak.2", "cut_history.json.bak.3", ... that is free.
inline constexpr std::string_view kCutHistoryBackupName = "cut_history.json.bak";
// The largest history file: the reader refuses a larger one (it reads as unreadable) and the
// writer never writes one. Reading a file this large takes at most about 1 GiB of memory, even
// for the densest JSON a file can hold (one entry of empty objects side by side, written on one
// line); a file as the writer lays it out takes a few hundred MiB (bench/history_bench.cpp).
inline constexpr std::uint64_t kCutHistoryMaxFileBytes = 16ull * 1024 * 1024;

// The writer's refusal of a list whose file would pass kCutHistoryMaxFileBytes:
// "历史记录文件将超过 16 MiB 的上限，未保存：请先删除占用较大的记录".
std::string cut_history_too_large_text();

// Reads an entry from an object or an array of fields. Failure: the reader's text, naming
// the record "struct CutHistoryItem".
Result<CutHistoryItem> read_cut_history_item(const Json& value);

// The entry's fields in declaration order.
OrderedJson cut_history_item_json(const CutHistoryItem& item);
OrderedJson cut_history_json(const std::vector<CutHistoryItem>& items);

// The history as read from a folder.
struct LoadedHistory {
    std::vector<CutHistoryItem> items;
    // The file exists but could not be read as a history (it then reads as empty).
    bool unreadable = false;
};

// Reads "cut_history.json" in `folder`. Never fails: a missing file, or one that cannot be
// read, is not UTF-8 or is not a history (a repeated key included), gives the empty list.
LoadedHistory load_cut_history(const std::filesystem::path& folder);

// Writes `items` as "cut_history.json" in `folder`, creating the folder. When
// `keep_unreadable` is set, the file there now is first set aside under the first free backup
// name; no earlier backup is ever replaced. A list whose file would pass
// kCutHistoryMaxFileBytes is refused with cut_history_too_large_text() and nothing is touched.
// Failure otherwise: the system's error text. Callers that read the history to write it back
// hold the data folder's lock in between (see commands_store.cpp).
Status save_cut_history(const std::filesystem::path& folder, const std::vector<CutHistoryItem>& items,
                        bool keep_unreadable);

// Fills a blank `id` (a new random version-4 UUID) and a blank `createdAt` (the local time
// now, "%Y-%m-%d %H:%M:%S"); blank means empty once Unicode white space is trimmed.
void fill_cut_history_item(CutHistoryItem& item);

// Puts `item` first, after removing every entry with its `outputDir`, and keeps at most
// kCutHistoryLimit entries.
void add_to_cut_history(std::vector<CutHistoryItem>& items, CutHistoryItem item);

// Removes every entry whose `id` is `id`.
void remove_from_cut_history(std::vector<CutHistoryItem>& items, std::string_view id);

// A new random UUID of version 4: 36 lower-case characters, 8-4-4-4-12.
std::string new_uuid_v4();

// The local date and time now as "%Y-%m-%d %H:%M:%S".
std::string local_time_text();

}  // namespace quorvelin
