#pragma once
// Qiniu form upload: the upload token, the zone's upload endpoint, the content type of a file
// and the multipart form of one file.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/https_client.h"

namespace quorvelin {

// access key + ":" + encoded signature + ":" + encoded policy, where the policy is
// {"deadline":D,"scope":S} (URL-safe Base64) and the signature is HMAC-SHA1 of the encoded
// policy keyed with the secret key (URL-safe Base64, 28 characters). A scope "<bucket>:<key>"
// lets the upload replace an existing object of that key; a scope of the bucket alone only inserts.
std::string qiniu_upload_token(std::string_view access_key, std::string_view secret_key, std::string_view scope,
                               std::uint64_t deadline);

// The encoded signature inside a token (between its last two ":"); empty when there is none.
std::string_view qiniu_token_signature(std::string_view token);

// The upload endpoint of a zone text (trimmed, lower-cased): the zone table with
// `upload_domain` after the zone's host label, a text beginning with "http" used whole, or
// "https://upload-" + zone + "." + `upload_domain`.
std::string qiniu_upload_host(std::string_view zone, std::string_view upload_domain);

// Which rule of the endpoint table a zone text (trimmed, lower-cased) falls under: a zone of
// the table (or empty), a text beginning with "http" that is itself the endpoint, or any
// other text, which becomes the label after "upload-".
enum class QiniuZoneKind { table, address, label };
QiniuZoneKind qiniu_zone_kind(std::string_view zone);

// The content type of a file by the extension of its last path component.
std::string_view content_type_for(std::string_view path);

// The multipart form of one file: the three parts "token", "key", "file" in this order.
struct QiniuForm {
    std::string content_type;  // "multipart/form-data; boundary=..."
    std::string head;          // everything before the file's bytes
    std::string tail;          // everything after them
};

// The form around a file's bytes; `file_name` is the name announced for the file part.
QiniuForm qiniu_form(std::string_view token, std::string_view key, std::string_view file_name,
                     std::string_view file_content_type, std::string_view boundary);

// A new random boundary (letters and digits).
std::string new_form_boundary();

}  // namespace quorvelin
