#include "cloud/upload_transfer.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "cloud/cos_upload.h"
#include "cloud/qiniu_upload.h"
#include "cloud/upload_body.h"
#include "cloud/upload_target.h"
#include "cloud/upload_text.h"
#include "common/errno_text.h"
#include "common/unix_time.h"
#include "common/http_status.h"
#include "common/quoted_text.h"
#include "common/utf8.h"
#include "common/text.h"
#include "platform/https_client.h"

namespace quorvelin {

namespace {

constexpr std::string_view kUploading = "正在上传 {}/{}";
constexpr std::string_view kReadFailed = "读取 {} 失败: {}";
constexpr std::string_view kNetworkFailed = "上传 {} 网络错误: {}";
constexpr std::string_view kHttpFailed = "上传 {} 失败 HTTP {}: {}";

// A successful reply's body is not used: it is read (to keep the connection for the next
// file) up to this size, and the transfer stopped beyond it, still a success.
constexpr std::size_t kMaxIgnoredBody = 1 << 20;

// The name a Qiniu form announces for the file: the last component of its path when that is
// UTF-8, else "file".
std::string form_file_name(const std::filesystem::path& absolute) {
    const std::string name = absolute.filename().string();
    return is_valid_utf8(name) && !name.empty() ? name : std::string("file");
}

// What arrives of one reply: its status once the head is in, and of a failure's body the
// first kQuotedReplyBytes bytes.
struct Reply {
    bool head_seen = false;
    long status = 0;
    std::string body;
    bool more = false;     // the body went on beyond what was kept
    bool stopped = false;  // reading was ended here, not by the connection
    std::size_t ignored = 0;

    bool take(std::string_view chunk) {
        if (is_success(status)) {
            ignored += chunk.size();
            stopped = ignored > kMaxIgnoredBody;
            return !stopped;
        }
        const std::size_t room = kQuotedReplyBytes - body.size();
        if (chunk.size() > room) {
            body.append(chunk.substr(0, room));
            more = true;
            stopped = true;
            return false;
        }
        body.append(chunk);
        return true;
    }
};

// What one upload shares between its threads.
class UploadRun {
public:
    UploadRun(const UploadCredentials& credentials, int folder_fd, const std::vector<UploadItem>& items,
              const UploadProgressSink& progress, const UploadServices& services)
        : credentials_(credentials), folder_fd_(folder_fd), items_(items), progress_(progress), services_(services) {}

    // Where the requests go; set before the threads are let through the gate.
    void set_target(const UploadTarget& target) { target_ = target; }

    // The loop of one upload thread: takes the next item until none is left. One request
    // record serves all of the thread's files.
    void work(HttpsClient& client) noexcept {
        HttpRequest request;
        for (;;) {
            const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed);
            if (index >= items_.size()) return;
            const UploadItem& item = items_[index];
            std::optional<std::string> error = upload_one(client, item, request);
            if (error) record_error(std::move(*error));
            const std::uint64_t done = done_.fetch_add(1, std::memory_order_acq_rel) + 1;
            report(done, item.file.relative);
        }
    }

    std::vector<std::string> take_errors() {
        std::lock_guard lock(errors_mutex_);
        return std::move(errors_);
    }
    std::uint64_t failed() {
        std::lock_guard lock(errors_mutex_);
        return failed_;
    }

private:
    // The per-file step: nothing escapes it; every failure is this file's error text. The file
    // is opened from the held folder and checked to give its first byte before any request is
    // formed; its bytes are then read as they are sent.
    std::optional<std::string> upload_one(HttpsClient& client, const UploadItem& item, HttpRequest& request) noexcept {
        const std::string& relative = item.file.relative;
        bool reading = true;
        try {
            struct stat info {};
            auto file = open_found_file(folder_fd_, item.file, info);
            if (!file) return fill_placeholders(kReadFailed, {relative, file.error()});
            const std::uint64_t file_size = static_cast<std::uint64_t>(info.st_size);
            request.connect_timeout_ms = 0;
            request.total_timeout_ms = services_.request_timeout_ms;
            const std::string_view content_type = content_type_for(item.file.absolute.native());
            // The secrets of this request, blanked wherever a reply body repeats them.
            std::string token;
            std::optional<CosSignature> signature;
            std::optional<FileBody> body;

            if (credentials_.provider == StorageProvider::qiniu) {
                token = qiniu_upload_token(credentials_.qiniu_access_key, credentials_.qiniu_secret_key,
                                           credentials_.qiniu_bucket + ":" + item.key, target_.qiniu_deadline);
                QiniuForm form =
                    qiniu_form(token, item.key, form_file_name(item.file.absolute), content_type, new_form_boundary());
                body.emplace(std::move(file).value(), file_size, std::move(form.head), std::move(form.tail));
                if (auto readable = body->check_readable(); !readable) {
                    return fill_placeholders(kReadFailed, {relative, readable.error()});
                }
                request.method = "POST";
                request.url = target_.qiniu_endpoint;
                request.headers = {{"Content-Type", form.content_type}};
            } else {
                body.emplace(std::move(file).value(), file_size);
                if (auto readable = body->check_readable(); !readable) {
                    return fill_placeholders(kReadFailed, {relative, readable.error()});
                }
                signature = cos_sign_put(credentials_.cos_secret_id, credentials_.cos_secret_key, target_.cos_host, item.key,
                                         content_type, unix_now_secs());
                request.method = "PUT";
                request.url = "https://" + target_.cos_host + cos_object_path(item.key);
                request.headers = {{"Host", target_.cos_host},
                                   {"Content-Type", std::string(content_type)},
                                   {"Authorization", signature->authorization}};
            }
            reading = false;
            request.body_size = body->size();
            request.body_reader = [&body](std::uint64_t offset, char* buffer, std::size_t capacity) {
                return body->read(offset, buffer, capacity);
            };

            // The status counts from the moment the head is in: the body of a success is not
            // used, and only the start of a failure's body is kept for its text.
            Reply reply;
            request.on_head = [&reply](long status, const std::vector<HttpHeader>&) {
                reply.head_seen = true;
                reply.status = status;
            };
            request.sink = [&reply](std::string_view chunk) { return reply.take(chunk); };
            auto response = client.send(request);
            request.on_head = nullptr;
            request.sink = nullptr;
            request.body_reader = nullptr;
            // A file that could not be read to its end was not sent whole, whatever the reply.
            if (!body->failure().empty()) return fill_placeholders(kReadFailed, {relative, body->failure()});
            if (!reply.head_seen) {
                if (!response) return fill_placeholders(kNetworkFailed, {relative, response.error()});
                reply.status = response->status;
            }
            const long status = reply.status;
            if (is_success(status)) return std::nullopt;
            const std::string status_line = status_text(status);
            std::string quoted;
            if (response || reply.stopped) {
                std::vector<std::string_view> secrets = {credentials_.qiniu_secret_key, credentials_.cos_secret_key};
                if (!token.empty()) {
                    secrets.push_back(token);
                    secrets.push_back(qiniu_token_signature(token));
                }
                if (signature) {
                    secrets.push_back(signature->authorization);
                    secrets.push_back(signature->signature);
                    secrets.push_back(signature->sign_key);
                }
                quoted = quoted_reply_body(reply.body, reply.more, std::move(secrets));
            }  // else the body broke off: it cannot be read
            return fill_placeholders(kHttpFailed, {relative, status_line, quoted});
        } catch (const std::bad_alloc&) {
            request.body_reader = nullptr;
            return failure_text(reading, relative, errno_text(ENOMEM));
        } catch (const std::exception& e) {
            request.body_reader = nullptr;
            return failure_text(reading, relative, e.what());
        } catch (...) {
            request.body_reader = nullptr;
            return failure_text(reading, relative, "unknown failure");
        }
    }

    static std::optional<std::string> failure_text(bool reading, const std::string& relative,
                                                   const std::string& reason) noexcept {
        try {
            return fill_placeholders(reading ? kReadFailed : kNetworkFailed, {relative, reason});
        } catch (...) {
            return std::string();  // still counted as a failure
        }
    }

    // Counts the failure; only the first few texts are kept, which is all the summary shows.
    void record_error(std::string text) noexcept {
        std::lock_guard lock(errors_mutex_);
        ++failed_;
        if (errors_.size() >= kSampleErrors) return;
        try {
            errors_.push_back(std::move(text));
        } catch (...) {
            // Counted without its text.
        }
    }

    void report(std::uint64_t done, const std::string& current) noexcept {
        try {
            const std::string total = std::to_string(items_.size());
            send_upload_progress(progress_, upload_progress(done, items_.size(), current,
                                                            fill_placeholders(kUploading, {std::to_string(done), total})));
        } catch (...) {
            // A report that cannot be made never stops the upload.
        }
    }

    const UploadCredentials& credentials_;
    const int folder_fd_;
    const std::vector<UploadItem>& items_;
    const UploadProgressSink& progress_;
    const UploadServices& services_;
    UploadTarget target_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::uint64_t> done_{0};
    std::mutex errors_mutex_;
    std::vector<std::string> errors_;  // the first kSampleErrors failure texts, in recorded order
    std::uint64_t failed_ = 0;
};

// The upload's threads, held at a gate until all of them exist, so that a thread that cannot
// be made stops the run before anything is sent.
class UploadThreads {
public:
    ~UploadThreads() {
        open_gate(false);
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }

    // Makes one thread per client. Failure: the system's text.
    Status start(UploadRun& run, std::vector<std::unique_ptr<HttpsClient>>& clients) {
        try {
            threads_.reserve(clients.size());
            for (auto& client : clients) {
                HttpsClient* c = client.get();
                threads_.emplace_back([this, &run, c] {
                    if (wait_gate()) run.work(*c);
                });
            }
        } catch (const std::system_error& e) {
            return make_error(e.what());
        } catch (const std::bad_alloc&) {
            return make_error(errno_text(ENOMEM));
        }
        return ok_status();
    }

    // Lets the threads work and waits until every item has been through them.
    void run_to_end() {
        open_gate(true);
        for (auto& t : threads_) t.join();
    }

private:
    void open_gate(bool go) {
        std::lock_guard lock(mutex_);
        if (opened_) return;
        opened_ = true;
        go_ = go;
        gate_.notify_all();
    }
    bool wait_gate() {
        std::unique_lock lock(mutex_);
        gate_.wait(lock, [this] { return opened_; });
        return go_;
    }

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable gate_;
    bool opened_ = false;
    bool go_ = false;
};

}  // namespace

UploadProgress upload_progress(std::uint64_t done, std::uint64_t total, std::string current, std::string message) {
    UploadProgress p;
    p.done = done;
    p.total = total;
    p.current = std::move(current);
    p.percent = total == 0 ? 100.0 : static_cast<double>(done) / static_cast<double>(total) * 100.0;
    p.message = std::move(message);
    return p;
}

void send_upload_progress(const UploadProgressSink& sink, const UploadProgress& progress) noexcept {
    if (!sink) return;
    try {
        sink(progress);
    } catch (...) {
        // A report that cannot be made never stops the upload.
    }
}

struct UploadTransfer::State {
    State(const UploadCredentials& credentials, int folder_fd, const std::vector<UploadItem>& items,
          const UploadProgressSink& progress, const UploadServices& services)
        : run(credentials, folder_fd, items, progress, services) {}
    std::vector<std::unique_ptr<HttpsClient>> clients;
    UploadRun run;
    UploadThreads threads;  // last: its threads end before what they use
};

UploadTransfer::UploadTransfer(const UploadCredentials& credentials, int folder_fd, const std::vector<UploadItem>& items,
                               const UploadProgressSink& progress, const UploadServices& services)
    : state_(std::make_unique<State>(credentials, folder_fd, items, progress, services)) {}

UploadTransfer::~UploadTransfer() = default;

Status UploadTransfer::make_clients() {
    try {
        for (int i = 0; i < kUploadThreads; ++i) {
            state_->clients.push_back(std::make_unique<HttpsClient>());
            if (!state_->clients.back()->ready()) return make_error("the HTTPS client could not be created");
        }
    } catch (const std::bad_alloc&) {
        return make_error(errno_text(ENOMEM));
    }
    return ok_status();
}

Status UploadTransfer::start_threads() { return state_->threads.start(state_->run, state_->clients); }

TransferOutcome UploadTransfer::run(const UploadTarget& target) {
    state_->run.set_target(target);
    state_->threads.run_to_end();
    TransferOutcome outcome;
    outcome.failed = state_->run.failed();
    outcome.samples = state_->run.take_errors();
    return outcome;
}

}  // namespace quorvelin
