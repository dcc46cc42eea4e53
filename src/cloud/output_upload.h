#pragma once
// Publishing a cut's output folder to the object store of the settings (Qiniu or Tencent COS):
// every file becomes one object under a common key prefix, sent by eight threads made for the
// run, each with its own kept-alive HTTPS connection (the transfer itself: upload_transfer.h).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace quorvelin {

class CredentialStore;

struct UploadOutputRequest {
    std::string outputDir;                   // used unchanged
    std::optional<std::string> keyPrefix;    // replaces the whole prefix rule when not blank
    std::optional<std::string> projectName;  // the last segment of the prefix
};

// Reads the request from an object or an array of one to three elements (null = absent).
// Failure: the reader's text, naming the record "struct UploadOutputRequest".
Result<UploadOutputRequest> read_upload_output_request(const Json& value);

// The payload of a "cloud-upload-progress" event.
struct UploadProgress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::string current;  // the file just finished; empty in the first and the last event
    double percent = 0;
    std::string message;
    std::string uploadId;  // the upload it belongs to: a page shows only the events of its own
};
OrderedJson upload_progress_json(const UploadProgress& progress);

struct UploadResult {
    std::uint64_t uploaded = 0;
    std::uint64_t failed = 0;
    std::uint64_t total = 0;
    std::optional<std::string> baseUrl;
    std::optional<std::string> sampleUrl;
    std::string message;
};
OrderedJson upload_result_json(const UploadResult& result);

// Receives every progress report; called from the upload's threads (the first and the last
// from the calling thread). It must not throw.
using UploadProgressSink = std::function<void(const UploadProgress&)>;

// Where requests go: the Qiniu upload domain and the COS domain (the build settings
// QINIU_UPLOAD_DOMAIN and COS_DOMAIN unless a caller says otherwise).
struct UploadServices {
    std::string qiniu_upload_domain;
    std::string cos_domain;
    long request_timeout_ms = 120000;
    static UploadServices from_config();
};

inline constexpr int kUploadThreads = 8;

// The whole upload. Fails only before anything is sent (missing credentials, no folder, a
// folder a cut or another upload holds, a walk that fails, an empty folder, no client or
// threads); per-file failures are counted in the result. The folder is held from before the
// walk to the end (common/folder_hold.h), and every file is found, opened and streamed from the
// folder held: a folder renamed or replaced meanwhile sends nothing else.
Result<UploadResult> run_upload(const std::filesystem::path& app_data_folder, const UploadOutputRequest& request,
                                CredentialStore* credentials, const UploadProgressSink& progress,
                                const UploadServices& services = UploadServices::from_config());

}  // namespace quorvelin
