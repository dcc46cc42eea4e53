#include "platform/https_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "common/ascii_case.h"
#include "platform/config.h"

namespace quorvelin {

namespace {

bool is_redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Scheme, host and port of an absolute address as libcurl reads it; empty when it cannot.
std::string origin_of(const std::string& url) {
    CURLU* u = curl_url();
    if (u == nullptr) return {};
    std::string out;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
        curl_url_get(u, CURLUPART_HOST, &host, 0);
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
        if (scheme != nullptr && host != nullptr) {
            out = ascii_lower(std::string(scheme) + "://" + host + ":" + (port != nullptr ? port : ""));
        }
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return out;
}

// Replaces every occurrence of `secret` in `text` (secrets shorter than 4 bytes are left: they
// would match ordinary words).
void blank_out(std::string& text, std::string_view secret) {
    if (secret.size() < 4) return;
    std::size_t at = 0;
    while ((at = text.find(secret, at)) != std::string::npos) {
        text.replace(at, secret.size(), "…");
        at += std::strlen("…");
    }
}

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
    const HttpRequest* request = nullptr;
    bool follow_redirects = false;  // a 3xx with a Location will be followed: its body is dropped
    std::vector<HttpHeader> headers;
    std::string body;
    bool head_reported = false;
    bool discarding = false;
    bool decided = false;
    bool too_large = false;
    bool sink_stopped = false;
    bool out_of_memory = false;
    bool idle_expired = false;
    bool body_unread = false;       // the streamed body could not be read
    std::uint64_t body_offset = 0;  // of the streamed body: the next byte to send
    curl_off_t last_down = -1;
    curl_off_t last_up = -1;
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    long status = 0;
    CURL* easy = nullptr;

    // Decides, once the head is complete, whether this response's body is kept.
    void decide() {
        if (decided) return;
        decided = true;
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        status = code;
        bool has_location = false;
        for (const auto& h : headers) {
            if (equals_ascii_ignoring_case(h.name, "location")) has_location = true;
        }
        discarding = follow_redirects && is_redirect_status(code) && has_location;
        if (!discarding && request->on_head && !head_reported) {
            head_reported = true;
            request->on_head(code, headers);
        }
    }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    try {
        std::string_view line(data, n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.substr(0, 5) == "HTTP/") {
            // A new response head (an interim 1xx answer came before it).
            t->headers.clear();
            t->decided = false;
            return n;
        }
        if (line.empty()) {
            // The end of a head: the final response's head is complete now, whether or not a
            // body byte ever follows (an interim 1xx head is followed by another head).
            long code = 0;
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
            if (code >= 200) t->decide();
            return n;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return n;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        t->headers.push_back(HttpHeader{std::string(line.substr(0, colon)), std::string(value)});
    } catch (const std::bad_alloc&) {
        t->out_of_memory = true;
        return 0;
    }
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    try {
        t->decide();
        if (t->discarding) return n;
        const HttpRequest& r = *t->request;
        if (r.sink) {
            if (!r.sink(std::string_view(data, n))) {
                t->sink_stopped = true;
                return 0;
            }
            return n;
        }
        if (r.max_body_bytes != 0 && t->body.size() + n > r.max_body_bytes) {
            t->too_large = true;
            return 0;
        }
        t->body.append(data, n);
    } catch (const std::bad_alloc&) {
        t->out_of_memory = true;
        return 0;
    }
    return n;
}

// Hands libcurl the next piece of a streamed body.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const HttpRequest& r = *t->request;
    if (t->body_offset >= r.body_size) return 0;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(size * count, r.body_size - t->body_offset));
    std::optional<std::size_t> got;
    try {
        got = r.body_reader(t->body_offset, buffer, want);
    } catch (...) {
        got.reset();
    }
    if (!got || *got == 0 || *got > want) {
        t->body_unread = true;
        return CURL_READFUNC_ABORT;
    }
    t->body_offset += *got;
    return *got;
}

// Takes a streamed body back to a byte already sent, to send it again from there.
int on_seek(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t->request->body_size) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    t->body_offset = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// Ends a transfer on which no byte has moved, either way, for the request's idle time.
int on_progress(void* user, curl_off_t /*dltotal*/, curl_off_t dlnow, curl_off_t /*ultotal*/, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    const auto now = std::chrono::steady_clock::now();
    if (dlnow != t->last_down || ulnow != t->last_up) {
        t->last_down = dlnow;
        t->last_up = ulnow;
        t->last_activity = now;
        return 0;
    }
    if (now - t->last_activity >= std::chrono::seconds(t->request->idle_timeout_s)) {
        t->idle_expired = true;
        return 1;
    }
    return 0;
}

// The failure text of one transfer: libcurl's description, with nothing of the request's
// query, headers or body in it.
std::string failure_text(CURLcode code, const char* detail, const HttpRequest& request, const std::string& url) {
    std::string text = (detail != nullptr && detail[0] != '\0') ? std::string(detail) : curl_easy_strerror(code);
    const std::size_t q = url.find('?');
    if (q != std::string::npos) {
        blank_out(text, std::string_view(url).substr(q));
        blank_out(text, std::string_view(url).substr(q + 1));
    }
    const std::size_t hash = url.find('#');
    if (hash != std::string::npos) blank_out(text, std::string_view(url).substr(hash));
    for (const auto& h : request.headers) blank_out(text, h.value);
    if (request.body.size() <= 4096) blank_out(text, request.body);
    return text;
}

// What every transfer sets: the address, https only, TLS verified, no signals, paths as given,
// the time limits, and the callbacks that fill `t`.
void set_transfer_options(CURL* easy, const HttpRequest& request, const std::string& url, Transfer& t, char* error) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string ca_file = config_value("CA_FILE");
    if (!ca_file.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's head is no reply
    if (request.connect_timeout_ms > 0) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);
    if (request.total_timeout_ms > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, request.total_timeout_ms);
    if (request.idle_timeout_s > 0) {
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
}

// The method, and the body when there is one to send.
void set_method(CURL* easy, const HttpRequest& request, const std::string& method, bool send_body, Transfer& t) {
    if (send_body && request.body_reader) {
        // Read as it is sent, with its length announced, never in chunks.
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_size));
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(easy, CURLOPT_READDATA, &t);
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, on_seek);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
        if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (!send_body) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        if (method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
        // Sent from memory with its length announced, never in chunks.
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
}

// The header lines of one transfer as libcurl takes them, freed with the list.
class HeaderList {
public:
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() { curl_slist_free_all(list_); }

    // The request's headers (after a redirect to another origin without its Host and
    // credentials), then the removal of libcurl's own additions that the caller did not ask
    // for: no "Accept: */*", no "Expect: 100-continue" wait before a body, no form content type
    // on a raw body. False when memory ran out.
    bool fill(const HttpRequest& request, bool send_body, bool drop_credentials) {
        bool has_content_type = false;
        bool has_accept = false;
        for (const auto& h : request.headers) {
            if (drop_credentials &&
                (equals_ascii_ignoring_case(h.name, "authorization") || equals_ascii_ignoring_case(h.name, "cookie") ||
                 equals_ascii_ignoring_case(h.name, "host"))) {
                continue;
            }
            if (equals_ascii_ignoring_case(h.name, "content-type")) has_content_type = true;
            if (equals_ascii_ignoring_case(h.name, "accept")) has_accept = true;
            if (!append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) return false;
        }
        if (!has_accept && !append("Accept:")) return false;
        if (!append("Expect:")) return false;
        if (!has_content_type && send_body && !append("Content-Type:")) return false;
        return true;
    }

    curl_slist* get() const { return list_; }

private:
    bool append(const std::string& line) {
        curl_slist* next = curl_slist_append(list_, line.c_str());
        if (next == nullptr) return false;
        list_ = next;
        return true;
    }

    curl_slist* list_ = nullptr;
};

// Why a finished transfer failed, or nothing when it did not.
std::optional<std::string> transfer_failure(const Transfer& t, CURLcode code, const char* detail,
                                            const HttpRequest& request, const std::string& url) {
    if (t.out_of_memory) return "out of memory";
    if (t.too_large) return "response body too large";
    if (t.sink_stopped) return "transfer stopped by the receiver";
    if (t.body_unread) return "the request body could not be read";
    if (t.idle_expired) return "no data moved for " + std::to_string(request.idle_timeout_s) + " s: timed out";
    if (code != CURLE_OK) return failure_text(code, detail, request, url);
    return std::nullopt;
}

// Where the redirect just received leads, when the request may follow it there.
Result<std::string> redirect_target(CURL* easy, const HttpRequest& request, int redirects_so_far) {
    if (redirects_so_far >= request.max_redirects) return make_error("too many redirects");
    char* target = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &target);
    if (target == nullptr) return make_error("redirect without a valid target");
    std::string next(target);
    if (!request.redirect_allowed || !request.redirect_allowed(next)) return make_error("redirect refused");
    return next;
}

HttpResponse finished_response(CURL* easy, Transfer& t, const std::string& url) {
    HttpResponse response;
    response.status = t.status;
    response.headers = std::move(t.headers);
    response.body = std::move(t.body);
    char* effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    response.url = effective != nullptr ? effective : url;
    return response;
}

}  // namespace

const std::string* HttpResponse::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (equals_ascii_ignoring_case(h.name, name)) return &h.value;
    }
    return nullptr;
}

std::optional<UrlAuthority> url_authority(const std::string& url) {
    CURLU* u = curl_url();
    if (u == nullptr) return std::nullopt;
    std::optional<UrlAuthority> out;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        char* user = nullptr;
        char* password = nullptr;
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
        curl_url_get(u, CURLUPART_HOST, &host, 0);
        curl_url_get(u, CURLUPART_PORT, &port, 0);
        curl_url_get(u, CURLUPART_USER, &user, 0);
        curl_url_get(u, CURLUPART_PASSWORD, &password, 0);
        if (scheme != nullptr && host != nullptr) {
            UrlAuthority a;
            a.scheme = ascii_lower(scheme);
            a.host = host;
            a.port = port != nullptr ? port : "";
            a.has_user = user != nullptr || password != nullptr;
            out = std::move(a);
        }
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
        curl_free(user);
        curl_free(password);
    }
    curl_url_cleanup(u);
    return out;
}

void https_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HttpsClient::Impl {
    CURL* easy = nullptr;
    char error[CURL_ERROR_SIZE] = {};
};

HttpsClient::HttpsClient() : impl_(std::make_unique<Impl>()) {
    https_global_init();
    impl_->easy = curl_easy_init();
}

HttpsClient::~HttpsClient() {
    if (impl_ && impl_->easy != nullptr) curl_easy_cleanup(impl_->easy);
}

bool HttpsClient::ready() const { return impl_ && impl_->easy != nullptr; }

Result<HttpResponse> HttpsClient::send(const HttpRequest& request) {
    CURL* easy = impl_->easy;
    if (easy == nullptr) return make_error("the HTTPS client could not be created");

    std::string url = request.url;
    std::string method = request.method.empty() ? std::string("GET") : request.method;
    bool send_body = !request.body.empty() || request.body_reader || method == "POST" || method == "PUT";
    bool drop_credentials = false;  // after a redirect to another origin: its own Host, no credentials
    const std::string first_origin = origin_of(url);
    int redirects = 0;

    for (;;) {
        curl_easy_reset(easy);  // keeps the live connections and TLS sessions
        impl_->error[0] = '\0';

        Transfer t;
        t.request = &request;
        t.easy = easy;
        t.follow_redirects = request.max_redirects > 0;
        set_transfer_options(easy, request, url, t, impl_->error);
        set_method(easy, request, method, send_body, t);
        CURLcode code = CURLE_OK;
        {
            HeaderList headers;
            if (!headers.fill(request, send_body, drop_credentials)) return make_error("out of memory");
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
            code = curl_easy_perform(easy);
        }
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
        if (auto failed = transfer_failure(t, code, impl_->error, request, url)) return make_error(std::move(*failed));

        t.decide();  // a response without a body
        if (!t.discarding) return finished_response(easy, t, url);

        auto next = redirect_target(easy, request, redirects);
        if (!next) return std::move(next).take_error();
        ++redirects;
        if (origin_of(*next) != first_origin) drop_credentials = true;
        if (t.status == 303 || ((t.status == 301 || t.status == 302) && method == "POST")) {
            method = "GET";
            send_body = false;
        }
        url = std::move(next).value();
    }
}

}  // namespace quorvelin
