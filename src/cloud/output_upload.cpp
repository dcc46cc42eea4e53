/*
 * Runs one upload of an output folder, from a request to a counted result. run_upload loads the
 * settings, checks the chosen provider's credentials, holds the folder and walks it into files
 * sorted by relative path. It then gives each file an object key under one prefix, forms the
 * request target from the first item, and hands the items and the held folder's descriptor to an
 * UploadTransfer. Every early failure returns before anything is sent; per-file failures come back
 * only as counts and sample texts. The key tuples fix the field names and their order in the
 * request, progress and result records.
 */
#include "cloud/output_upload.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

#include "cloud/cloud_settings.h"
#include "cloud/cos_upload.h"
#include "cloud/folder_walk.h"
#include "cloud/qiniu_upload.h"
#include "cloud/upload_keys.h"
#include "cloud/upload_target.h"
#include "cloud/upload_text.h"
#include "cloud/upload_transfer.h"
#include "common/folder_hold.h"
#include "common/record_key_list.h"
#include "common/unix_time.h"
#include "common/text.h"
#include "platform/config.h"

namespace quorvelin {

namespace {

constexpr std::string_view kCosCredentialsMissing = "请先在设置中填写腾讯云 SecretId、SecretKey、Bucket 和 Region";
constexpr std::string_view kQiniuCredentialsMissing = "请先在设置中填写七牛 AccessKey、SecretKey 和 Bucket";
constexpr std::string_view kFolderMissing = "输出目录不存在: {}";
constexpr std::string_view kFolderEmpty = "输出目录为空，没有可上传的文件";
constexpr std::string_view kStarting = "开始上传…";
constexpr std::string_view kAllDone = "上传完成：成功 {} 个文件";
// The "{}" placeholders are filled in order by fill_placeholders: here the uploaded count, the
// failed count, then the joined sample errors.
constexpr std::string_view kSomeFailed = "上传结束：成功 {}，失败 {}。示例错误：{}";

// The records' keys, in their order.
constexpr auto kUploadOutputRequestKeys = std::tuple{
    record_key("outputDir", &UploadOutputRequest::outputDir),
    record_key("keyPrefix", &UploadOutputRequest::keyPrefix),
    record_key("projectName", &UploadOutputRequest::projectName),
};
constexpr auto kUploadProgressKeys = std::tuple{
    record_key("done", &UploadProgress::done),       record_key("total", &UploadProgress::total),
    record_key("current", &UploadProgress::current), record_key("percent", &UploadProgress::percent),
    record_key("message", &UploadProgress::message), record_key("uploadId", &UploadProgress::uploadId),
};
constexpr auto kUploadResultKeys = std::tuple{
    record_key("uploaded", &UploadResult::uploaded),   record_key("failed", &UploadResult::failed),
    record_key("total", &UploadResult::total),         record_key("baseUrl", &UploadResult::baseUrl),
    record_key("sampleUrl", &UploadResult::sampleUrl), record_key("message", &UploadResult::message),
};

// The chosen provider's credentials, trimmed; none may be empty. Nothing of the settings may
// steer a request elsewhere or into a head line of its own.
Result<UploadCredentials> checked_credentials(const CloudSettings& s) {
    // The trimmed values are the ones used later, not the raw settings. The other provider's
    // fields are trimmed too but not checked.
    UploadCredentials c;
    c.provider = s.provider;
    c.qiniu_access_key = trim_unicode(s.qiniuAccessKey);
    c.qiniu_secret_key = trim_unicode(s.qiniuSecretKey);
    c.qiniu_bucket = trim_unicode(s.qiniuBucket);
    c.cos_secret_id = trim_unicode(s.cosSecretId);
    c.cos_secret_key = trim_unicode(s.cosSecretKey);
    c.cos_bucket = trim_unicode(s.cosBucket);
    c.cos_region = trim_unicode(s.cosRegion);
    // Only the chosen provider's fields must be non-empty; any provider other than cos is checked
    // as Qiniu.
    if (c.provider == StorageProvider::cos) {
        if (c.cos_secret_id.empty() || c.cos_secret_key.empty() || c.cos_bucket.empty() || c.cos_region.empty()) {
            return make_error(std::string(kCosCredentialsMissing));
        }
    } else if (c.qiniu_access_key.empty() || c.qiniu_secret_key.empty() || c.qiniu_bucket.empty()) {
        return make_error(std::string(kQiniuCredentialsMissing));
    }
    // Runs after the emptiness checks, so a missing credential is reported before any other bad
    // setting; its error is passed on unchanged.
    if (auto checked = check_upload_settings(s); !checked) return std::move(checked).take_error();
    return c;
}

// stat follows links, so a link to a folder counts. A path that fails stat and one that is not a
// folder both give false.
bool is_existing_folder(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The files of the output folder held open as `folder_fd`, sorted by relative path (UTF-8
// bytes); at least one.
Result<std::vector<FoundFile>> output_files(int folder_fd, const std::string& output_dir) {
    std::vector<FoundFile> found;
    if (auto walked = collect_files_at(folder_fd, output_dir, found); !walked) return std::move(walked).take_error();
    // Byte order of the UTF-8 text, so "B.png" sorts before "a.png".
    std::sort(found.begin(), found.end(), [](const FoundFile& a, const FoundFile& b) { return a.relative < b.relative; });
    // Checked after the walk, so a folder holding only skipped entries (top-level project folders,
    // broken links, sockets) also counts as empty.
    if (found.empty()) return make_error(std::string(kFolderEmpty));
    return found;
}

// Every file with its object key under `prefix`.
std::vector<UploadItem> keyed_items(std::vector<FoundFile> found, const std::string& prefix) {
    std::vector<UploadItem> items;
    items.reserve(found.size());
    for (auto& f : found) {
        // The key is made from f.relative before f is moved into the item on the next line.
        std::string key = object_key(prefix, f.relative);
        items.push_back(UploadItem{std::move(f), std::move(key)});
    }
    return items;
}

// Where the requests go, formed once; the address handed to the client must name exactly the
// host formed (the object path after it is percent-encoded and cannot change it). The Qiniu
// deadline is set when the transfer starts.
Result<UploadTarget> request_target(const UploadCredentials& creds, const CloudSettings& settings,
                                    const UploadServices& services, const UploadItem& first) {
    UploadTarget target;
    // Formed whatever the provider; only the COS branch checks it.
    target.cos_host = cos_bucket_host(creds.cos_bucket, creds.cos_region, services.cos_domain);
    if (creds.provider == StorageProvider::qiniu) {
        target.qiniu_endpoint = qiniu_upload_host(settings.qiniuZone, services.qiniu_upload_domain);
        const std::string& endpoint = target.qiniu_endpoint;
        const bool sound = qiniu_zone_kind(settings.qiniuZone) == QiniuZoneKind::address
                               ? is_plain_https_address(endpoint)
                               : url_names_authority(endpoint, std::string_view(endpoint).substr(std::strlen("https://")));
        if (!sound) return make_error(invalid_setting_text("qiniuZone"));
    } else if (!url_names_authority("https://" + target.cos_host + cos_object_path(first.key), target.cos_host)) {
        return make_error(invalid_setting_text("cosBucket"));
    }
    return target;
}

// The public addresses of the tiles folder and the preview page, when the settings give a base.
void set_public_addresses(UploadResult& result, const UploadCredentials& creds, const CloudSettings& settings,
                          const std::string& cos_host, const std::string& prefix) {
    const std::string base = creds.provider == StorageProvider::cos
                                 ? (trim_unicode(settings.cosDomain).empty() ? "https://" + cos_host : settings.cosDomain)
                                 : settings.qiniuDomain;
    if (auto folder = public_folder_address(base, prefix)) {
        result.baseUrl = *folder + "/tiles/";
        result.sampleUrl = *folder + "/index.html";
    }
}

std::string summary_text(std::uint64_t uploaded, const std::vector<std::string>& errors, std::uint64_t failed) {
    if (failed == 0) return fill_placeholders(kAllDone, {std::to_string(uploaded)});
    std::string samples;
    // At most kSampleErrors texts, joined by "；". With 5 uploaded, 2 failed and errors e1, e2, the
    // text is kSomeFailed filled with "5", "2", "e1；e2".
    for (std::size_t i = 0; i < errors.size() && i < kSampleErrors; ++i) {
        if (i > 0) samples += "；";
        samples += errors[i];
    }
    return fill_placeholders(kSomeFailed, {std::to_string(uploaded), std::to_string(failed), samples});
}

// Sends every item and counts what came of it.
Result<UploadResult> transfer(const UploadCredentials& creds, int folder_fd, const std::vector<UploadItem>& items,
                              UploadTarget target, const UploadProgressSink& progress, const UploadServices& services) {
    UploadTransfer transfer(creds, folder_fd, items, progress, services);
    if (auto made = transfer.make_clients(); !made) return std::move(made).take_error();
    if (auto started = transfer.start_threads(); !started) return std::move(started).take_error();
    // Set only after clients and threads are ready, so the tokens' deadline is 7200 seconds from
    // when sending starts.
    if (creds.provider == StorageProvider::qiniu) target.qiniu_deadline = unix_now_secs() + 7200;
    const TransferOutcome outcome = transfer.run(target);
    UploadResult result;
    result.total = items.size();
    // Clamped so that total - failed cannot wrap: with total 3 and outcome.failed 5, failed is 3
    // and uploaded 0.
    result.failed = std::min<std::uint64_t>(result.total, outcome.failed);
    result.uploaded = result.total - result.failed;
    result.message = summary_text(result.uploaded, outcome.samples, result.failed);
    return result;
}

}  // namespace

Result<UploadOutputRequest> read_upload_output_request(const Json& value) {
    return read_record_keys<UploadOutputRequest>(value, "UploadOutputRequest", kUploadOutputRequestKeys);
}

OrderedJson upload_progress_json(const UploadProgress& p) { return record_json(p, kUploadProgressKeys); }

OrderedJson upload_result_json(const UploadResult& r) { return record_json(r, kUploadResultKeys); }

// Only the two domains come from the config; request_timeout_ms keeps its default of 120000.
UploadServices UploadServices::from_config() {
    UploadServices s;
    s.qiniu_upload_domain = config_value("QINIU_UPLOAD_DOMAIN");
    s.cos_domain = config_value("COS_DOMAIN");
    return s;
}

Result<UploadResult> run_upload(const std::filesystem::path& app_data_folder, const UploadOutputRequest& request,
                                CredentialStore* credentials, const UploadProgressSink& progress,
                                const UploadServices& services) {
    const CloudSettings settings = load_cloud_settings(app_data_folder, credentials);
    auto creds = checked_credentials(settings);
    if (!creds) return std::move(creds).take_error();
    // Checked by path before the hold is taken, so a missing folder gets kFolderMissing rather
    // than the hold's own failure text.
    if (!is_existing_folder(request.outputDir)) return make_error(fill_placeholders(kFolderMissing, {request.outputDir}));
    // The folder is this upload's until it ends: no cut writes into it, no other upload reads it.
    // Everything in it is found and read from the folder held, whatever its name leads to later.
    auto hold = FolderHold::take(request.outputDir, FolderUse::upload);
    // A folder already held by a cut or by another upload fails here, with the hold's own text.
    if (!hold) return std::move(hold).take_error();
    auto found = output_files(hold->fd(), request.outputDir);
    if (!found) return std::move(found).take_error();
    // The prefix may depend on the current time, taken once here for every key.
    const std::string prefix =
        upload_key_prefix(request.keyPrefix, request.projectName, request.outputDir, settings.keyPrefix, unix_now_secs());
    const std::vector<UploadItem> items = keyed_items(std::move(found).value(), prefix);
    auto target = request_target(*creds, settings, services, items.front());
    if (!target) return std::move(target).take_error();

    const std::uint64_t total = items.size();
    // The first report comes from the calling thread, with nothing done and an empty current file.
    send_upload_progress(progress, upload_progress(0, total, {}, std::string(kStarting)));
    auto result = transfer(*creds, hold->fd(), items, *target, progress, services);
    // A transfer that cannot make its clients or start its threads returns here, without a final
    // report.
    if (!result) return result;
    // The addresses are set before the final report, whose message is the result's own summary.
    set_public_addresses(*result, *creds, settings, target->cos_host, prefix);
    send_upload_progress(progress, upload_progress(total, total, {}, result->message));
    return result;
}

}  // namespace quorvelin
