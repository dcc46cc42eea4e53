/*
 * Builds the pieces of a Qiniu form upload: a signed upload token, the upload endpoint for a zone
 * text, a content type from a file extension, and the multipart text around a file's bytes with a
 * random boundary. The functions share no state. qiniu_zone_kind and qiniu_upload_host read a zone
 * text the same way (trimmed and lower-cased; the table first, then an "http" prefix, then any
 * other text as a label), so a check made by kind matches the endpoint that is built.
 */
#include "cloud/qiniu_upload.h"

#include <optional>

#include "cloud/upload_text.h"
#include "common/base64.h"
#include "common/json.h"
#include "common/json_write.h"
#include "common/random_text.h"

namespace quorvelin {

std::string qiniu_upload_token(std::string_view access_key, std::string_view secret_key, std::string_view scope,
                               std::uint64_t deadline) {
    // Keys in sorted order, compact: deadline before scope.
    const std::string policy =
        "{\"deadline\":" + std::to_string(deadline) + ",\"scope\":" + write_json(Json(std::string(scope))) + "}";
    const std::string encoded_policy = base64_url(policy);
    // The signature is made over the encoded policy text, not over the raw JSON.
    const std::string encoded_signature = base64_url(hmac_sha1(secret_key, encoded_policy));
    std::string token;
    token.reserve(access_key.size() + encoded_signature.size() + encoded_policy.size() + 2);
    token.append(access_key).append(":").append(encoded_signature).append(":").append(encoded_policy);
    return token;
}

std::string_view qiniu_token_signature(std::string_view token) {
    // Searched from the right. For "ak:sig:pol", last is 6 and before is 2, giving "sig". The last
    // == 0 guard keeps last - 1 from wrapping, and a token with a single ":" gives empty.
    const std::size_t last = token.rfind(':');
    if (last == std::string_view::npos || last == 0) return {};
    const std::size_t before = token.rfind(':', last - 1);
    if (before == std::string_view::npos) return {};
    return token.substr(before + 1, last - before - 1);
}

namespace {

// The host label of a zone of the table; nothing for any other zone text.
std::optional<std::string_view> table_zone_label(std::string_view z) {
    // An empty zone takes the default host label.
    if (z == "z0" || z == "east" || z == "huadong" || z.empty()) return "upload";
    if (z == "z1" || z == "north" || z == "huabei") return "upload-z1";
    if (z == "z2" || z == "south" || z == "huanan") return "upload-z2";
    if (z == "na" || z == "na0") return "upload-na0";
    if (z == "as" || z == "as0") return "upload-as0";
    return std::nullopt;
}

bool is_address_zone(std::string_view z) { return z.size() >= 4 && z.compare(0, 4, "http") == 0; }

}  // namespace

QiniuZoneKind qiniu_zone_kind(std::string_view zone) {
    const std::string z = to_lower_text(trim_unicode(zone));
    // The table is tried first, so a table zone never becomes a label.
    if (table_zone_label(z)) return QiniuZoneKind::table;
    return is_address_zone(z) ? QiniuZoneKind::address : QiniuZoneKind::label;
}

std::string qiniu_upload_host(std::string_view zone, std::string_view upload_domain) {
    const std::string z = to_lower_text(trim_unicode(zone));
    const std::string domain(upload_domain);
    if (const auto label = table_zone_label(z)) return "https://" + std::string(*label) + "." + domain;
    // The address is returned in its trimmed, lower-cased form.
    if (is_address_zone(z)) return z;
    return "https://upload-" + z + "." + domain;
}

std::string_view content_type_for(std::string_view path) {
    const std::size_t slash = path.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.find_last_of('.');
    // A name without a dot, or whose only dot leads (".htaccess"), gets the generic type. Only the
    // last component counts, so "a.b/c" has no extension.
    if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
    // Lower-cased, so "A.PNG" is image/png.
    const std::string ext = to_lower_text(name.substr(dot + 1));
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "webp") return "image/webp";
    if (ext == "gif") return "image/gif";
    if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
    if (ext == "css") return "text/css";
    if (ext == "js") return "application/javascript";
    if (ext == "json") return "application/json";
    if (ext == "svg") return "image/svg+xml";
    return "application/octet-stream";
}

namespace {

// A name inside a quoted form parameter: quotes and line breaks escaped as browsers do.
std::string quoted_form_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        // Only the quote, CR and LF are escaped; every other byte, non-ASCII ones included, passes
        // unchanged.
        if (c == '"') {
            out += "%22";
        } else if (c == '\r') {
            out += "%0D";
        } else if (c == '\n') {
            out += "%0A";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

QiniuForm qiniu_form(std::string_view token, std::string_view key, std::string_view file_name,
                     std::string_view file_content_type, std::string_view boundary) {
    // Each part opens with "--" + boundary and its own headers. The file part's headers end with a
    // blank line, so the file's bytes follow the head directly. The token and the key go in raw;
    // only the file name is escaped.
    const std::string dash = "--" + std::string(boundary);
    QiniuForm form;
    form.content_type = "multipart/form-data; boundary=" + std::string(boundary);
    form.head.reserve(token.size() + key.size() + file_name.size() + 4 * boundary.size() + 256);
    form.head.append(dash).append("\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n");
    form.head.append(token).append("\r\n");
    form.head.append(dash).append("\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\n");
    form.head.append(key).append("\r\n");
    form.head.append(dash).append("\r\nContent-Disposition: form-data; name=\"file\"; filename=\"");
    form.head.append(quoted_form_name(file_name)).append("\"\r\nContent-Type: ");
    form.head.append(file_content_type).append("\r\n\r\n");
    // The closing delimiter "--boundary--" comes after the CRLF that ends the file's bytes.
    form.tail = "\r\n" + dash + "--\r\n";
    return form;
}

// 32 characters drawn from kLettersDigits.
std::string new_form_boundary() { return random_text(32, kLettersDigits); }

}  // namespace quorvelin
