#pragma once
// Project files: any JSON value, stored in a file of the caller's choosing and read back.

#include <filesystem>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace quorvelin {

struct SaveProjectRequest {
    std::string path;
    Json data;  // free JSON, null included
};

// Reads the request from an object or a two-element array [path, data]. Failure: the
// reader's text, naming the record "struct SaveProjectRequest".
Result<SaveProjectRequest> read_save_project_request(const Json& value);

// Writes `data` pretty (two-space indent, object keys in byte order) as the whole file at
// `path`, creating the file's missing parent folders. The path is used as given; a relative
// one is taken from the working folder. Failure: the system's error text.
Status save_project_file(const std::filesystem::path& path, const Json& data);

// The JSON value held by the file at `path`. Failure: the system's error text, or the JSON
// reader's text with the line and column where reading stopped.
Result<Json> load_project_file(const std::filesystem::path& path);

}  // namespace quorvelin
