#include <filesystem>

#include "app/commands.h"
#include "cloud/output_upload.h"
#include "common/json_read.h"
#include "platform/folders.h"

namespace quorvelin {

namespace {

// Sends one progress report as "cloud-upload-progress"; a failed send is ignored.
void emit_upload_progress(EventSink* events, const UploadProgress& progress) {
    if (events == nullptr) return;
    try {
        events->emit_json("cloud-upload-progress", upload_progress_json(progress));
    } catch (...) {
        // The upload goes on whether or not the page hears of it.
    }
}

}  // namespace

// upload_output_dir: publishes an output folder to the object store of the settings and
// replies the counts, the summary and the public addresses. Runs on a blocking worker thread;
// progress goes out as "cloud-upload-progress" events from the upload's threads.
Result<std::string> upload_output_dir(const Json& args, CommandEnv& env) {
    auto request = read_arg(args, "req", "upload_output_dir", read_upload_output_request);
    if (!request) return std::move(request).take_error();
    auto folder = env.app_data_dir ? env.app_data_dir() : app_data_dir();
    if (!folder) return std::move(folder).take_error();
    EventSink* events = env.events;
    const UploadProgressSink sink = [events](const UploadProgress& p) { emit_upload_progress(events, p); };
    auto result = run_upload(*folder, *request, env.credentials, sink);
    if (!result) return std::move(result).take_error();
    return reply_json(upload_result_json(*result));
}

void add_cloud_commands(std::vector<CommandEntry>& table) {
    table.push_back({"upload_output_dir", RunMode::async, "上传任务异常: {}", upload_output_dir});
}

}  // namespace quorvelin
