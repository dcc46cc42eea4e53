#pragma once
// The transfer of one upload's files: eight threads, each with its own client (so its own
// kept-alive connection), take the files in turn; every file is one request, tried once, and
// reported as it finishes. A failed file is counted and does not stop the others. Each file is
// opened from the folder held open and streamed from its descriptor, so that a thread holds a
// few buffers whatever the file's size.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cloud/cloud_settings.h"
#include "cloud/folder_walk.h"
#include "cloud/output_upload.h"
#include "common/result.h"

namespace quorvelin {

// Failure texts kept for the summary; the others are only counted.
inline constexpr std::size_t kSampleErrors = 3;

// One file to send: as the walk found it below the held folder, and its object key.
struct UploadItem {
    FoundFile file;
    std::string key;
};

// The settings fields an upload uses, trimmed once.
struct UploadCredentials {
    StorageProvider provider = StorageProvider::cos;
    std::string qiniu_access_key;
    std::string qiniu_secret_key;
    std::string qiniu_bucket;
    std::string cos_secret_id;
    std::string cos_secret_key;
    std::string cos_bucket;
    std::string cos_region;
};

// Where the requests of one upload go, worked out once for all of its files.
struct UploadTarget {
    std::string qiniu_endpoint;        // Qiniu: the upload address
    std::uint64_t qiniu_deadline = 0;  // Qiniu: the deadline of every token
    std::string cos_host;              // COS: the bucket's host
};

// What the transfer ends with: the failures counted, and the first kSampleErrors texts in the
// order they were recorded.
struct TransferOutcome {
    std::uint64_t failed = 0;
    std::vector<std::string> samples;
};

// The one builder of a progress report: percent is done / total * 100, 100 when total is 0.
UploadProgress upload_progress(std::uint64_t done, std::uint64_t total, std::string current, std::string message);

// Hands `progress` to `sink` (which may be empty); a report that cannot be made never stops
// the upload.
void send_upload_progress(const UploadProgressSink& sink, const UploadProgress& progress) noexcept;

class UploadTransfer {
public:
    // The items and everything else stay the caller's and must outlive the transfer; every
    // file is opened again from `folder_fd`, the folder the items were found in (held open).
    UploadTransfer(const UploadCredentials& credentials, int folder_fd, const std::vector<UploadItem>& items,
                   const UploadProgressSink& progress, const UploadServices& services);
    ~UploadTransfer();
    UploadTransfer(const UploadTransfer&) = delete;
    UploadTransfer& operator=(const UploadTransfer&) = delete;

    // One client per thread. Failure: the client's text.
    Status make_clients();
    // The threads, held at a gate until run() (a thread that cannot be made stops the upload
    // before anything is sent). Failure: the system's text.
    Status start_threads();
    // Lets the threads send every item to `target` and waits until each has been through them.
    TransferOutcome run(const UploadTarget& target);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quorvelin
