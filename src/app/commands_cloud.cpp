#include <filesystem>
#include <string>

#include "app/commands.h"
#include "cloud/output_upload.h"
#include "cloud/upload_keys.h"
#include "common/json_read.h"
#include "common/output_dir_path.h"
#include "common/random_text.h"
#include "platform/folders.h"

namespace quorvelin {

namespace {

// Sends one progress report of the upload `upload_id` as "cloud-upload-progress"; a failed
// send is ignored.
void emit_upload_progress(EventSink* events, const UploadProgress& progress, const std::string& upload_id) {
    if (events == nullptr) return;
    try {
        UploadProgress named = progress;
        named.uploadId = upload_id;
        events->emit_json("cloud-upload-progress", upload_progress_json(named));
    } catch (...) {
        // The upload goes on whether or not the page hears of it.
    }
}

// A name for an upload whose caller gave none: 16 random hexadecimal digits.
std::string random_upload_id() { return "upload-" + random_text(16, "0123456789abcdef"); }

// The longest name a caller may give an upload; every event carries it.
constexpr std::size_t kMaxUploadIdLength = 128;

// A caller's name of an upload: a text of at most kMaxUploadIdLength ASCII letters, digits, "-",
// "_" and ".".
Result<std::string> read_upload_id(const Json& value) {
    if (!value.is_string()) return make_error(invalid_type_text(value, "a string"));
    const std::string& id = value.get_ref<const std::string&>();
    const bool plain = id.size() <= kMaxUploadIdLength && id.find_first_not_of(
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") == std::string::npos;
    if (!plain) {
        return make_error(invalid_value_text(
            describe_json_value(value),
            "at most " + std::to_string(kMaxUploadIdLength) + " ASCII letters, digits, `-`, `_` or `.`"));
    }
    return id;
}

// The name the events of this upload carry: the optional argument `uploadId` (null or empty
// counts as absent), else one made here.
Result<std::string> upload_id_of(const Json& args) {
    if (!args.is_object() || !args.contains("uploadId") || args["uploadId"].is_null()) return random_upload_id();
    auto id = read_arg(args, "uploadId", "upload_output_dir", read_upload_id);
    if (!id) return id;
    if (id->empty()) return random_upload_id();
    return id;
}

// The request as the upload takes it: its folder a path without NUL bytes (as every path
// argument), its key prefix without control characters.
Result<UploadOutputRequest> read_request(const Json& value) {
    auto request = read_upload_output_request(value);
    if (!request) return request;
    if (Status path = check_path_text(request->outputDir); !path) return std::move(path).take_error();
    if (request->keyPrefix) {
        if (Status prefix = check_key_prefix(*request->keyPrefix); !prefix) return std::move(prefix).take_error();
    }
    return request;
}

}  // namespace

// upload_output_dir: publishes an output folder to the object store of the settings and
// replies the counts, the summary and the public addresses. Runs on a blocking worker thread;
// progress goes out as "cloud-upload-progress" events from the upload's threads, each naming
// the upload (the optional argument `uploadId`, with which the page knows its own).
Result<std::string> upload_output_dir(const Json& args, CommandEnv& env) {
    auto request = read_arg(args, "req", "upload_output_dir", read_request);
    if (!request) return std::move(request).take_error();
    auto upload_id = upload_id_of(args);
    if (!upload_id) return std::move(upload_id).take_error();
    // A relative folder is refused as a cut refuses it; an empty one is left to the upload,
    // which names it missing.
    if (!request->outputDir.empty()) {
        if (Status absolute = check_absolute_output_dir(request->outputDir); !absolute) {
            return std::move(absolute).take_error();
        }
    }
    auto folder = env.app_data_dir ? env.app_data_dir() : app_data_dir();
    if (!folder) return std::move(folder).take_error();
    EventSink* events = env.events;
    const UploadProgressSink sink = [events, id = *upload_id](const UploadProgress& p) {
        emit_upload_progress(events, p, id);
    };
    auto result = run_upload(*folder, *request, env.credentials, sink);
    if (!result) return std::move(result).take_error();
    return reply_json(upload_result_json(*result));
}

void add_cloud_commands(std::vector<CommandEntry>& table) {
    table.push_back({"upload_output_dir", RunMode::async, "上传任务异常: {}", upload_output_dir});
}

}  // namespace quorvelin
