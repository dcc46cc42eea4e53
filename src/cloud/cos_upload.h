#pragma once
// Tencent COS signed upload: the bucket host, the object path and the request signature
// (q-sign-algorithm sha1) of one object PUT.

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvelin {

// bucket + ".cos." + region + "." + domain (bucket and region as given: the caller trims them).
std::string cos_bucket_host(std::string_view bucket, std::string_view region, std::string_view domain);

// "/" + the key with every "/"-separated piece percent-encoded; empty pieces stay empty.
std::string cos_object_path(std::string_view key);

// The signed parts of one PUT.
struct CosSignature {
    std::string key_time;       // "<now>;<now + 3600>"
    std::string sign_key;       // 40 lower-case hex digits: HMAC-SHA1 of the key time
    std::string http_string;    // "put\n<path>\n\n<headers>\n"
    std::string string_to_sign; // "sha1\n<key time>\n<sha1 of the HttpString>\n"
    std::string signature;      // 40 lower-case hex digits
    std::string authorization;  // the Authorization header's value
};

// Signs a PUT of `key` to `host` with `content_type` at time `now`. The signed path is
// "/" + key as text (UTF-8, not percent-encoded), which is what the service verifies; the
// request line carries cos_object_path(key).
CosSignature cos_sign_put(std::string_view secret_id, std::string_view secret_key, std::string_view host,
                          std::string_view key, std::string_view content_type, std::uint64_t now);

}  // namespace quorvelin
