/*
 * Fetches the update manifest over HTTPS and turns it into an UpdateInfo for the running version.
 * The head callback records the status. The sink collects the body only under a success status and
 * only up to a size limit. After send returns, the checks run in a fixed order, so the message
 * names the first thing that went wrong.
 */
#include "update/update_check.h"

#include <string>

#include "common/http_status.h"
#include "common/quoted_text.h"
#include "common/unix_time.h"
#include "platform/config.h"
#include "platform/https_client.h"

namespace quorvelin {

namespace {

constexpr long kWaitSeconds = 12;
// A manifest is a few hundred bytes of JSON; a body this large is not one.
constexpr std::size_t kMaxBodyBytes = 4u << 20;

}  // namespace

Result<UpdateInfo> fetch_remote_manifest(std::string_view current_version) {
    HttpsClient client;
    if (!client.ready()) return make_error("the HTTPS client could not be created");
    HttpRequest request;
    // Adding the current seconds makes each request's address differ from the one before.
    request.url = config_value("UPDATE_MANIFEST_URL") + "?t=" + std::to_string(unix_now_secs());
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
    request.sink = [&](std::string_view chunk) {
        if (!is_success(status)) return false;  // the status says it all
        // The check comes before the append, so the body never holds more than 4 MiB (4 << 20
        // bytes).
        if (body.size() + chunk.size() > kMaxBodyBytes) {
            too_large = true;
            return false;
        }
        body.append(chunk);
        return true;
    };
    auto response = client.send(request);
    if (response) status = response->status;
    // A failure after the head has arrived falls through here, so a non-success status is reported
    // before the transport error.
    if (!response && !head_seen) return make_error("无法连接更新服务器：" + quoted_text(response.error()));
    if (!is_success(status)) {
        return make_error("读取版本失败 HTTP " + status_text(status));
    }
    if (too_large) return make_error("版本信息格式错误：响应内容过大");
    if (!response) return make_error("版本信息格式错误：" + quoted_text(response.error()));
    auto manifest = read_remote_manifest(body);
    if (!manifest) return make_error("版本信息格式错误：" + quoted_text(manifest.error()));
    return update_info_from(*manifest, current_version, config_value("PRODUCT_PAGE_URL"));
}

}  // namespace quorvelin
