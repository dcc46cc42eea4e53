#pragma once
// Where an upload's requests go, checked before anything is sent: the settings that become
// part of a host or of a request head, and the address finally formed from them.

#include <string>
#include <string_view>

#include "cloud/cloud_settings.h"
#include "common/result.h"

namespace quorvelin {

// "云存储设置无效：{}" with the settings field named by its JSON name.
std::string invalid_setting_text(std::string_view field);

// Letters, digits, "-" and "." only (the characters of a host name), and not empty.
bool is_host_name_text(std::string_view text);

// Whether any byte is a control character (below 0x20, or 0x7f).
bool has_control_byte(std::string_view text);

// The settings of the chosen provider as the upload uses them (trimmed): neither the key
// prefix nor any credential, bucket, region, domain or zone holds a control character;
// buckets and the COS region hold only host-name characters; the Qiniu zone is a zone of the
// table, an https address with a host and no user information, or a host-name label. Failure:
// invalid_setting_text of the first field that fails, in the settings' declaration order.
Status check_upload_settings(const CloudSettings& settings);

// Whether `url` is an https address whose host (and port, when one is written) is exactly
// `authority`, as libcurl reads the address when it sends it.
bool url_names_authority(const std::string& url, std::string_view authority);

// Whether `url` is an https address with a host and no user information.
bool is_plain_https_address(const std::string& url);

}  // namespace quorvelin
