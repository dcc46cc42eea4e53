/*
 * Saves and loads project files: the request reader takes a path and free JSON, saving creates
 * missing parent folders and then replaces the whole file in one atomic write, and loading rejects
 * bytes that are not UTF-8 before the JSON parser sees them.
 */
#include "app/project_file.h"

#include <vector>

#include "common/atomic_file.h"
#include "common/utf8.h"
#include "common/json_read.h"
#include "common/json_text.h"
#include "common/json_write.h"

namespace quorvelin {

Result<SaveProjectRequest> read_save_project_request(const Json& value) {
    SaveProjectRequest req;
    const std::vector<FieldRule> fields = {
        field("path", req.path, read_path),
        json_field("data", req.data),
    };
    if (auto err = read_record(value, "SaveProjectRequest", fields)) return make_error(*err);
    return req;
}

Status save_project_file(const std::filesystem::path& path, const Json& data) {
    // A bare file name has an empty parent and skips folder creation.
    if (const auto parent = path.parent_path(); !parent.empty()) {
        if (auto made = create_folders(parent); !made) return made;
    }
    return write_file_atomically(path, write_json_pretty(data));
}

Result<Json> load_project_file(const std::filesystem::path& path) {
    auto text = read_whole_file(path);
    if (!text) return std::move(text).take_error();
    if (!is_valid_utf8(*text)) return make_error(std::string(kNotUtf8Text));
    return parse_json(*text);
}

}  // namespace quorvelin
