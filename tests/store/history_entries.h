#pragma once
// Cut history entries in the store tests: an entry as the page sends it, the arguments of its
// add, and the ids of a history as the reply or the file lists them.

#include <string>
#include <vector>

#include "common/json.h"

namespace quorvelin::test {

// A minimal entry as the page sends it.
inline Json entry(const std::string& id, const std::string& output_dir) {
    return Json{{"id", id},          {"createdAt", "2024-01-01 00:00:00"}, {"title", "t"},
                {"imagePath", "/i.png"}, {"outputDir", output_dir},        {"project", nullptr}};
}

// The arguments of add_cut_history for `item`.
inline std::string add_args(const Json& item) { return Json{{"item", item}}.dump(); }

// The ids of the entries in `json_text` (a reply of list_cut_history, or the history file), in
// their order.
inline std::vector<std::string> ids_of(const std::string& json_text) {
    std::vector<std::string> out;
    for (const auto& e : Json::parse(json_text)) out.push_back(e["id"].get<std::string>());
    return out;
}

}  // namespace quorvelin::test
