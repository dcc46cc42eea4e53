/*
 * Runs one place search against Tianditu. It checks the keyword and key, then sends the place
 * search. When that search yields no place and its message does not point to a refused key, it
 * sends a geocoder query over the same client. fetch gives each request fixed browser-like
 * headers, timeouts and a body cap, and sorts the outcome into failed, unreadable or done. A
 * failure before any reply becomes the result's message, a body that broke off or grew too large
 * fails the whole command, and non-2xx replies become advice text. The key is masked in the
 * message and in every place's name and address before returning.
 */
#include "search/tianditu_search.h"

#include <string>

#include "common/http_status.h"
#include "common/json_text.h"
#include "common/quoted_text.h"
#include "common/trim.h"
#include "platform/config.h"
#include "platform/https_client.h"

namespace quorvelin {

namespace {

constexpr const char* kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) QuorVelinTile/0.1";
constexpr const char* kReferer = "http://127.0.0.1:1420/";
constexpr const char* kOrigin = "http://127.0.0.1:1420";
constexpr const char* kClientUnavailable = "the HTTPS client could not be created";
// Used for the connect and idle limits, and doubled for the whole transfer.
constexpr long kWaitSeconds = 15;
// A search or geocoder reply is a few KiB; anything this large is not one.
constexpr std::size_t kMaxBodyBytes = 4u << 20;

// One request's outcome: failed before a reply arrived, the reply's body could not be read,
// or a whole reply.
struct Exchange {
    enum class State { failed, unreadable, done } state = State::failed;
    long status = 0;
    std::string body;
    std::string error;
};

Exchange fetch(HttpsClient& client, const std::string& url) {
    HttpRequest request;
    request.url = url;
    request.headers = {{"User-Agent", kUserAgent}, {"Referer", kReferer}, {"Origin", kOrigin}};
    request.connect_timeout_ms = kWaitSeconds * 1000;
    request.idle_timeout_s = kWaitSeconds;
    request.total_timeout_ms = 2 * kWaitSeconds * 1000;  // the reply, then its body
    request.max_redirects = 0;                            // the key goes to this host only

    Exchange out;
    bool head_seen = false;
    bool too_large = false;
    // on_head fires before any body byte, so head_seen tells a request that failed before any
    // reply apart from one whose body stalled or broke off.
    request.on_head = [&](long status, const std::vector<HttpHeader>&) {
        head_seen = true;
        out.status = status;
    };
    request.sink = [&](std::string_view chunk) {
        // The cap is checked before appending. A chunk that would take the body past 4 MiB is
        // refused whole and aborts the transfer, and too_large then replaces send's error text.
        if (out.body.size() + chunk.size() > kMaxBodyBytes) {
            too_large = true;
            return false;
        }
        out.body.append(chunk);
        return true;
    };
    auto response = client.send(request);
    if (!response) {
        out.state = head_seen ? Exchange::State::unreadable : Exchange::State::failed;
        out.error = too_large ? "response body too large" : response.error();
        return out;
    }
    if (too_large) {
        out.state = Exchange::State::unreadable;
        out.error = "response body too large";
        return out;
    }
    out.state = Exchange::State::done;
    out.status = response->status;
    out.body = utf8_lossy(out.body);
    return out;
}

// The root's `key` when present: its text when a string, else `fallback`.
std::optional<std::string> root_text(const Json& root, const char* key, const char* fallback) {
    if (!root.is_object()) return std::nullopt;
    auto it = root.find(key);
    if (it == root.end()) return std::nullopt;
    return it->is_string() ? it->get<std::string>() : std::string(fallback);
}

// Removes the key (as sent and percent-encoded) from a text that leaves the command: the
// service or a library might echo the request address.
std::string without_key(std::string text, const std::string& key) {
    // A key shorter than four bytes is not masked.
    if (key.size() < 4) return text;
    for (const std::string& form : {key, percent_encode(key)}) {
        std::size_t at = 0;
        // Each match becomes "***", and the search resumes just past it, so "x=abcd&abcd" with the
        // key "abcd" becomes "x=***&***". The percent-encoded form is replaced in a second pass.
        while ((at = text.find(form, at)) != std::string::npos) {
            text.replace(at, form.size(), "***");
            at += 3;
        }
    }
    return text;
}

}  // namespace

Result<SearchResult> search_tianditu(const SearchRequest& request) {
    // Trimming comes before the emptiness checks, so a key made only of spaces is refused.
    const std::string keyword = trim_unicode(request.keyword);
    const std::string key = trim_unicode(request.tk);
    if (keyword.empty()) return make_error("请输入搜索关键词");
    if (key.empty()) return make_error("请先在设置中填写天地图 Key");
    const std::uint32_t count = effective_search_count(request.count);

    std::string base = config_value("TIANDITU_API_BASE");
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string page_host = config_value("PAGE_ORIGIN_HOST");

    HttpsClient client;
    if (!client.ready()) return make_error(kClientUnavailable);
    SearchResult result;
    std::string& message = result.message;

    const Exchange search = fetch(client, base + "/v2/search?" + place_search_query(keyword, count, key));
    switch (search.state) {
        case Exchange::State::failed:
            message = "搜索请求失败: " + search.error;
            break;
        case Exchange::State::unreadable:
            // A reply whose body broke off or passed the cap ends the command with an error,
            // masked and quoted, instead of a message.
            return make_error(quoted_text(without_key(search.error, key)));
        case Exchange::State::done:
            if (!is_success(search.status)) {
                message = tianditu_http_error(search.status, search.body, page_host);
                break;
            }
            if (auto root = parse_json(search.body); !root) {
                message = "搜索返回无法解析";
            } else {
                result.places = parse_search_response(*root);
                if (result.places.empty()) {
                    // msg is tried first, then message. A key that is present but not a string
                    // gives the fixed text.
                    if (auto msg = root_text(*root, "msg", "未找到结果")) {
                        message = *msg;
                    } else if (auto alt = root_text(*root, "message", "未找到结果")) {
                        message = *alt;
                    } else {
                        message = "未找到结果";
                    }
                }
            }
            break;
    }

    // A message containing either word, as the 301007 and 301012 advice texts do, skips the
    // geocoder request.
    const bool refused_key = message.find("白名单") != std::string::npos || message.find("权限") != std::string::npos;
    if (result.places.empty() && !refused_key) {
        const Exchange geo = fetch(client, base + "/geocoder?" + geocoder_query(keyword, key));
        // A geocoder request that failed or broke off is ignored, and the first request's message
        // stands.
        if (geo.state == Exchange::State::done) {
            if (!is_success(geo.status)) {
                if (message.empty()) message = tianditu_http_error(geo.status, geo.body, page_host);
            } else if (auto root = parse_json(geo.body)) {
                std::vector<Place> found = parse_search_response(*root);
                if (!found.empty()) {
                    // Places found by the geocoder replace the empty list and clear any earlier
                    // message, a transport failure's included.
                    result.places = std::move(found);
                    message.clear();
                } else if (message.empty()) {
                    auto it = root->is_object() ? root->find("msg") : root->end();
                    message = it != root->end() && it->is_string() ? it->get<std::string>() : "未找到结果";
                }
            }
        }
    }
    if (result.places.empty() && message.empty()) message = "未找到结果";

    // The service's words are quoted by their start only; the key goes before the cut, so that
    // no piece of it is left at the end.
    message = quoted_text(without_key(std::move(message), key));
    // Names and addresses come from the service, so they are masked as well.
    for (Place& p : result.places) {
        p.name = without_key(std::move(p.name), key);
        p.address = without_key(std::move(p.address), key);
    }
    return result;
}

}  // namespace quorvelin
