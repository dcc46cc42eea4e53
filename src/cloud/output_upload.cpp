#include "cloud/output_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "cloud/cloud_settings.h"
#include "cloud/cos_upload.h"
#include "cloud/folder_walk.h"
#include "cloud/qiniu_upload.h"
#include "common/errno_text.h"
#include "common/http_status.h"
#include "common/quoted_text.h"
#include "cloud/upload_keys.h"
#include "cloud/upload_target.h"
#include "cloud/upload_text.h"
#include "common/atomic_file.h"
#include "common/json_read.h"
#include "common/text.h"
#include "common/unix_time.h"
#include "platform/config.h"
#include "platform/https_client.h"

namespace quorvelin {

namespace {

constexpr std::string_view kCosCredentialsMissing = "请先在设置中填写腾讯云 SecretId、SecretKey、Bucket 和 Region";
constexpr std::string_view kQiniuCredentialsMissing = "请先在设置中填写七牛 AccessKey、SecretKey 和 Bucket";
constexpr std::string_view kFolderMissing = "输出目录不存在: {}";
constexpr std::string_view kFolderEmpty = "输出目录为空，没有可上传的文件";
constexpr std::string_view kStarting = "开始上传…";
constexpr std::string_view kUploading = "正在上传 {}/{}";
constexpr std::string_view kAllDone = "上传完成：成功 {} 个文件";
constexpr std::string_view kSomeFailed = "上传结束：成功 {}，失败 {}。示例错误：{}";
constexpr std::string_view kReadFailed = "读取 {} 失败: {}";
constexpr std::string_view kNetworkFailed = "上传 {} 网络错误: {}";
constexpr std::string_view kHttpFailed = "上传 {} 失败 HTTP {}: {}";

// A successful reply's body is not used: it is read (to keep the connection for the next
// file) up to this size, and the transfer stopped beyond it, still a success.
constexpr std::size_t kMaxIgnoredBody = 1 << 20;
// Failure texts kept for the summary; the others are only counted.
constexpr std::size_t kSampleErrors = 3;

struct UploadItem {
    std::filesystem::path absolute;
    std::string relative;
    std::string key;
};

// The settings fields an upload uses, trimmed once.
struct Credentials {
    StorageProvider provider = StorageProvider::cos;
    std::string qiniu_access_key;
    std::string qiniu_secret_key;
    std::string qiniu_bucket;
    std::string cos_secret_id;
    std::string cos_secret_key;
    std::string cos_bucket;
    std::string cos_region;
};

// Appends the whole file to `out`. Failure: the system's text.
Status append_file(const std::filesystem::path& path, std::string& out) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return make_error(errno_text(errno));
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0) return make_error(errno_text(errno));
    if (S_ISDIR(st.st_mode)) return make_error(errno_text(EISDIR));
    std::size_t used = out.size();
    try {
        // Room for the announced size and one byte more, which shows whether the file grew.
        out.resize(used + static_cast<std::size_t>(st.st_size) + 1);
        for (;;) {
            if (used == out.size()) out.resize(out.size() + 64 * 1024);
            const ssize_t got = read(fd, out.data() + used, out.size() - used);
            if (got < 0) {
                if (errno == EINTR) continue;
                const int err = errno;
                out.resize(used);
                return make_error(errno_text(err));
            }
            if (got == 0) break;
            used += static_cast<std::size_t>(got);
        }
        out.resize(used);
    } catch (const std::bad_alloc&) {
        out.resize(std::min(used, out.size()));
        return make_error(errno_text(ENOMEM));
    } catch (const std::length_error&) {
        return make_error(errno_text(EFBIG));
    }
    return ok_status();
}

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
    UploadRun(const Credentials& credentials, const std::vector<UploadItem>& items, const UploadProgressSink& progress,
              const UploadServices& services)
        : credentials_(credentials), items_(items), progress_(progress), services_(services) {}

    // Qiniu: the endpoint and the deadline of every token of this upload.
    void prepare_qiniu(std::string endpoint, std::uint64_t deadline) {
        qiniu_endpoint_ = std::move(endpoint);
        qiniu_deadline_ = deadline;
    }
    void prepare_cos(std::string host) { cos_host_ = std::move(host); }

    // The loop of one upload thread: takes the next item until none is left. One request
    // record serves all of the thread's files, so its body buffer is allocated once.
    void work(HttpsClient& client) noexcept {
        HttpRequest request;
        for (;;) {
            const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed);
            if (index >= items_.size()) return;
            const UploadItem& item = items_[index];
            std::optional<std::string> error = upload_one(client, item, request);
            if (error) record_error(std::move(*error));
            const std::uint64_t done = done_.fetch_add(1, std::memory_order_acq_rel) + 1;
            report(done, item.relative);
        }
    }

    std::vector<std::string> take_errors() {
        std::lock_guard lock(errors_mutex_);
        return std::move(errors_);
    }

private:
    // The per-file step: nothing escapes it; every failure is this file's error text.
    std::optional<std::string> upload_one(HttpsClient& client, const UploadItem& item, HttpRequest& request) noexcept {
        bool reading = true;
        try {
            request.body.clear();  // keeps its capacity
            request.connect_timeout_ms = 0;
            request.total_timeout_ms = services_.request_timeout_ms;
            const std::string_view content_type = content_type_for(item.absolute.native());
            // The secrets of this request, blanked wherever a reply body repeats them.
            std::string token;
            std::optional<CosSignature> signature;

            if (credentials_.provider == StorageProvider::qiniu) {
                token = qiniu_upload_token(credentials_.qiniu_access_key, credentials_.qiniu_secret_key,
                                           credentials_.qiniu_bucket + ":" + item.key, qiniu_deadline_);
                const QiniuForm form =
                    qiniu_form(token, item.key, form_file_name(item.absolute), content_type, new_form_boundary());
                request.body.append(form.head);
                if (auto read = append_file(item.absolute, request.body); !read) {
                    return fill_placeholders(kReadFailed, {item.relative, read.error()});
                }
                reading = false;
                request.body += form.tail;
                request.method = "POST";
                request.url = qiniu_endpoint_;
                request.headers = {{"Content-Type", form.content_type}};
            } else {
                if (auto read = append_file(item.absolute, request.body); !read) {
                    return fill_placeholders(kReadFailed, {item.relative, read.error()});
                }
                reading = false;
                signature = cos_sign_put(credentials_.cos_secret_id, credentials_.cos_secret_key, cos_host_, item.key,
                                         content_type, unix_now_secs());
                request.method = "PUT";
                request.url = "https://" + cos_host_ + cos_object_path(item.key);
                request.headers = {{"Host", cos_host_},
                                   {"Content-Type", std::string(content_type)},
                                   {"Authorization", signature->authorization}};
            }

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
            if (!reply.head_seen) {
                if (!response) return fill_placeholders(kNetworkFailed, {item.relative, response.error()});
                reply.status = response->status;
            }
            const long status = reply.status;
            if (is_success(status)) return std::nullopt;
            const std::string status_text = std::to_string(status) + " " + std::string(reason_phrase(status));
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
            return fill_placeholders(kHttpFailed, {item.relative, status_text, quoted});
        } catch (const std::bad_alloc&) {
            return failure_text(reading, item.relative, errno_text(ENOMEM));
        } catch (const std::exception& e) {
            return failure_text(reading, item.relative, e.what());
        } catch (...) {
            return failure_text(reading, item.relative, "unknown failure");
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
            UploadProgress p;
            p.done = done;
            p.total = items_.size();
            p.current = current;
            p.percent = static_cast<double>(done) / static_cast<double>(items_.size()) * 100.0;
            p.message = fill_placeholders(kUploading, {std::to_string(done), std::to_string(items_.size())});
            progress_(p);
        } catch (...) {
            // A report that cannot be made never stops the upload.
        }
    }

public:
    std::uint64_t failed() {
        std::lock_guard lock(errors_mutex_);
        return failed_;
    }

private:
    const Credentials& credentials_;
    const std::vector<UploadItem>& items_;
    const UploadProgressSink& progress_;
    const UploadServices& services_;
    std::string qiniu_endpoint_;
    std::uint64_t qiniu_deadline_ = 0;
    std::string cos_host_;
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

Credentials trimmed_credentials(const CloudSettings& s) {
    Credentials c;
    c.provider = s.provider;
    c.qiniu_access_key = trim_unicode(s.qiniuAccessKey);
    c.qiniu_secret_key = trim_unicode(s.qiniuSecretKey);
    c.qiniu_bucket = trim_unicode(s.qiniuBucket);
    c.cos_secret_id = trim_unicode(s.cosSecretId);
    c.cos_secret_key = trim_unicode(s.cosSecretKey);
    c.cos_bucket = trim_unicode(s.cosBucket);
    c.cos_region = trim_unicode(s.cosRegion);
    return c;
}

bool is_existing_folder(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string summary_text(std::uint64_t uploaded, const std::vector<std::string>& errors, std::uint64_t failed) {
    if (failed == 0) return fill_placeholders(kAllDone, {std::to_string(uploaded)});
    std::string samples;
    for (std::size_t i = 0; i < errors.size() && i < 3; ++i) {
        if (i > 0) samples += "；";
        samples += errors[i];
    }
    return fill_placeholders(kSomeFailed, {std::to_string(uploaded), std::to_string(failed), samples});
}

void send_progress(const UploadProgressSink& progress, std::uint64_t done, std::uint64_t total, std::string message) {
    if (!progress) return;
    try {
        UploadProgress p;
        p.done = done;
        p.total = total;
        p.percent = total == 0 ? 100.0 : static_cast<double>(done) / static_cast<double>(total) * 100.0;
        p.message = std::move(message);
        progress(p);
    } catch (...) {
        // A report that cannot be made never stops the upload.
    }
}

}  // namespace

Result<UploadOutputRequest> read_upload_output_request(const Json& value) {
    UploadOutputRequest r;
    const std::vector<FieldRule> fields = {
        field("outputDir", r.outputDir, read_string),
        optional_field("keyPrefix", r.keyPrefix, read_string),
        optional_field("projectName", r.projectName, read_string),
    };
    if (auto err = read_record(value, "UploadOutputRequest", fields)) return make_error(*err);
    return r;
}

OrderedJson upload_progress_json(const UploadProgress& p) {
    OrderedJson out = OrderedJson::object();
    out["done"] = p.done;
    out["total"] = p.total;
    out["current"] = p.current;
    out["percent"] = p.percent;
    out["message"] = p.message;
    return out;
}

OrderedJson upload_result_json(const UploadResult& r) {
    OrderedJson out = OrderedJson::object();
    out["uploaded"] = r.uploaded;
    out["failed"] = r.failed;
    out["total"] = r.total;
    out["baseUrl"] = r.baseUrl ? OrderedJson(*r.baseUrl) : OrderedJson(nullptr);
    out["sampleUrl"] = r.sampleUrl ? OrderedJson(*r.sampleUrl) : OrderedJson(nullptr);
    out["message"] = r.message;
    return out;
}

UploadServices UploadServices::from_config() {
    UploadServices s;
    s.qiniu_upload_domain = config_value("QINIU_UPLOAD_DOMAIN");
    s.cos_domain = config_value("COS_DOMAIN");
    return s;
}

Result<UploadResult> run_upload(const std::filesystem::path& app_data_folder, const UploadOutputRequest& request,
                                CredentialStore* credentials, const UploadProgressSink& progress,
                                const UploadServices& services) {
    // 1-2. Settings and the chosen provider's credentials.
    const CloudSettings settings = load_cloud_settings(app_data_folder, credentials);
    const Credentials creds = trimmed_credentials(settings);
    if (creds.provider == StorageProvider::cos) {
        if (creds.cos_secret_id.empty() || creds.cos_secret_key.empty() || creds.cos_bucket.empty() ||
            creds.cos_region.empty()) {
            return make_error(std::string(kCosCredentialsMissing));
        }
    } else if (creds.qiniu_access_key.empty() || creds.qiniu_secret_key.empty() || creds.qiniu_bucket.empty()) {
        return make_error(std::string(kQiniuCredentialsMissing));
    }
    // Nothing of the settings may steer a request elsewhere or into a head line of its own.
    if (auto checked = check_upload_settings(settings); !checked) return std::move(checked).take_error();

    // 3-6. The folder, its files, sorted by relative path.
    if (!is_existing_folder(request.outputDir)) return make_error(fill_placeholders(kFolderMissing, {request.outputDir}));
    const std::filesystem::path root(request.outputDir);
    std::vector<FoundFile> found;
    if (auto walked = collect_files(root, root, found); !walked) return std::move(walked).take_error();
    std::sort(found.begin(), found.end(), [](const FoundFile& a, const FoundFile& b) { return a.relative < b.relative; });
    if (found.empty()) return make_error(std::string(kFolderEmpty));

    // 7. Keys.
    const std::string prefix =
        upload_key_prefix(request.keyPrefix, request.projectName, request.outputDir, settings.keyPrefix, unix_now_secs());
    std::vector<UploadItem> items;
    items.reserve(found.size());
    for (auto& f : found) {
        std::string key = object_key(prefix, f.relative);
        items.push_back(UploadItem{std::move(f.absolute), std::move(f.relative), std::move(key)});
    }
    found.clear();
    const std::uint64_t total = items.size();

    // Where the requests go, formed once; the address handed to the client must name exactly
    // the host formed (the object path after it is percent-encoded and cannot change it).
    const std::string cos_host = cos_bucket_host(creds.cos_bucket, creds.cos_region, services.cos_domain);
    std::string qiniu_endpoint;
    if (creds.provider == StorageProvider::qiniu) {
        qiniu_endpoint = qiniu_upload_host(settings.qiniuZone, services.qiniu_upload_domain);
        const bool sound = qiniu_zone_kind(settings.qiniuZone) == QiniuZoneKind::address
                               ? is_plain_https_address(qiniu_endpoint)
                               : url_names_authority(qiniu_endpoint,
                                                     std::string_view(qiniu_endpoint).substr(std::strlen("https://")));
        if (!sound) return make_error(invalid_setting_text("qiniuZone"));
    } else if (!url_names_authority("https://" + cos_host + cos_object_path(items.front().key), cos_host)) {
        return make_error(invalid_setting_text("cosBucket"));
    }

    // 8.
    send_progress(progress, 0, total, std::string(kStarting));

    // 9. One client, so one kept-alive connection, per upload thread.
    std::vector<std::unique_ptr<HttpsClient>> clients;
    try {
        for (int i = 0; i < kUploadThreads; ++i) {
            clients.push_back(std::make_unique<HttpsClient>());
            if (!clients.back()->ready()) return make_error("the HTTPS client could not be created");
        }
    } catch (const std::bad_alloc&) {
        return make_error(errno_text(ENOMEM));
    }

    // 10. The threads, held until everything is ready.
    const UploadProgressSink sink = progress ? progress : UploadProgressSink([](const UploadProgress&) {});
    UploadRun run(creds, items, sink, services);
    UploadThreads threads;
    if (auto started = threads.start(run, clients); !started) return std::move(started).take_error();

    // 11. Per-upload request parts.
    if (creds.provider == StorageProvider::qiniu) {
        run.prepare_qiniu(qiniu_endpoint, unix_now_secs() + 7200);
    } else {
        run.prepare_cos(cos_host);
    }

    // 12-13.
    threads.run_to_end();
    const std::vector<std::string> errors = run.take_errors();
    const std::uint64_t failed = std::min<std::uint64_t>(total, run.failed());

    UploadResult result;
    result.total = total;
    result.failed = failed;
    result.uploaded = total - failed;

    // 14. Public addresses.
    const std::string base = creds.provider == StorageProvider::cos
                                 ? (trim_unicode(settings.cosDomain).empty() ? "https://" + cos_host : settings.cosDomain)
                                 : settings.qiniuDomain;
    if (auto folder = public_folder_address(base, prefix)) {
        result.baseUrl = *folder + "/tiles/";
        result.sampleUrl = *folder + "/index.html";
    }

    // 15-17.
    result.message = summary_text(result.uploaded, errors, failed);
    send_progress(progress, total, total, result.message);
    return result;
}

}  // namespace quorvelin
