/*
 * Builds the pieces of a signed COS object upload: the virtual-host name, the percent-encoded
 * request path, and the sha1 signature chain that runs from the key time to the Authorization
 * value.
 */
#include "cloud/cos_upload.h"

#include "cloud/upload_text.h"

namespace quorvelin {

std::string cos_bucket_host(std::string_view bucket, std::string_view region, std::string_view domain) {
    std::string host;
    host.reserve(bucket.size() + region.size() + domain.size() + 6);
    host.append(bucket).append(".cos.").append(region).append(".").append(domain);
    return host;
}

std::string cos_object_path(std::string_view key) {
    std::string out = "/";
    // Reserves for the worst case, every byte encoded as three characters.
    out.reserve(key.size() * 3 + 1);
    std::size_t start = 0;
    for (;;) {
        // Splitting on each slash keeps slashes literal and encodes only the pieces between them,
        // so "a//b" keeps its empty piece as "/a//b".
        const std::size_t slash = key.find('/', start);
        if (slash == std::string_view::npos) {
            out += percent_encode(key.substr(start));
            break;
        }
        out += percent_encode(key.substr(start, slash - start));
        out.push_back('/');
        start = slash + 1;
    }
    return out;
}

CosSignature cos_sign_put(std::string_view secret_id, std::string_view secret_key, std::string_view host,
                          std::string_view key, std::string_view content_type, std::uint64_t now) {
    CosSignature s;
    // The signature stays valid for one hour from now: now 1000 gives "1000;4600".
    s.key_time = std::to_string(now) + ";" + std::to_string(now + 3600);
    s.sign_key = hex_lower(hmac_sha1(secret_key, s.key_time));
    // The header names and their order here match q-header-list below; changing one without the
    // other breaks verification.
    const std::string headers = "content-type=" + percent_encode(content_type) + "&host=" + percent_encode(host);
    s.http_string = "put\n/" + std::string(key) + "\n\n" + headers + "\n";
    s.string_to_sign = "sha1\n" + s.key_time + "\n" + hex_lower(sha1_digest(s.http_string)) + "\n";
    s.signature = hex_lower(hmac_sha1(s.sign_key, s.string_to_sign));
    s.authorization = "q-sign-algorithm=sha1&q-ak=" + std::string(secret_id) + "&q-sign-time=" + s.key_time +
                      "&q-key-time=" + s.key_time + "&q-header-list=content-type;host&q-url-param-list=&q-signature=" +
                      s.signature;
    return s;
}

}  // namespace quorvelin
