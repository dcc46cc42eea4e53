#include "update/update_check.h"

#include <chrono>
#include <string>

#include "platform/config.h"
#include "platform/https_client.h"

namespace quorvelin {

namespace {

constexpr long kWaitSeconds = 12;
// A manifest is a few hundred bytes of JSON; a body this large is not one.
constexpr std::size_t kMaxBodyBytes = 4u << 20;

std::int64_t unix_seconds_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : secs;
}

}  // namespace

Result<UpdateInfo> fetch_remote_manifest(std::string_view current_version) {
    HttpsClient client;
    if (!client.ready()) return make_error("the HTTPS client could not be created");
    HttpRequest request;
    request.url = config_value("UPDATE_MANIFEST_URL") + "?t=" + std::to_string(unix_seconds_now());
    request.headers = {{"User-Agent", "quorvelin-update-check"}};
    request.connect_timeout_ms = kWaitSeconds * 1000;
    request.idle_timeout_s = kWaitSeconds;
    request.total_timeout_ms = 2 * kWaitSeconds * 1000;  // the reply, then its body
    request.max_redirects = 0;

    bool head_seen = false;
    long status = 0;
    bool too_large = false;
    std::string body;
    request.on_head = [&](long head_status, const std::vector<HttpHeader>&) {
        head_seen = true;
        status = head_status;
    };
    const auto is_success = [](long s) { return s >= 200 && s <= 299; };
    request.sink = [&](std::string_view chunk) {
        if (!is_success(status)) return false;  // the status says it all
        if (body.size() + chunk.size() > kMaxBodyBytes) {
            too_large = true;
            return false;
        }
        body.append(chunk);
        return true;
    };
    auto response = client.send(request);
    if (response) status = response->status;
    if (!response && !head_seen) return make_error("无法连接更新服务器：" + response.error());
    if (!is_success(status)) {
        return make_error("读取版本失败 HTTP " + std::to_string(status) + " " + std::string(reason_phrase(status)));
    }
    if (!response || too_large) {
        return make_error("版本信息格式错误：" + (too_large ? std::string("response body too large") : response.error()));
    }
    auto manifest = read_remote_manifest(body);
    if (!manifest) return make_error("版本信息格式错误：" + manifest.error());
    return update_info_from(*manifest, current_version, config_value("PRODUCT_PAGE_URL"));
}

}  // namespace quorvelin
