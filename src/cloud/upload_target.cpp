/*
 * Checks the settings and addresses of an upload before anything is sent. check_upload_settings
 * trims each field of the chosen provider and refuses control bytes through refuse_control_bytes.
 * It then requires host-name characters in the bucket (and the COS region) and checks the Qiniu
 * zone according to its kind. url_names_authority and is_plain_https_address both read an address
 * with url_authority and accept only https with a host and no user part.
 */
#include "cloud/upload_target.h"

#include "cloud/qiniu_upload.h"
#include "cloud/upload_text.h"
#include "platform/https_client.h"

namespace quorvelin {

std::string invalid_setting_text(std::string_view field) { return "云存储设置无效：" + std::string(field); }

bool is_host_name_text(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        // The test is on plain chars, so every byte of a non-ASCII character fails, as do "_" and
        // white space.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

bool has_control_byte(std::string_view text) {
    for (const char c : text) {
        // The cast to unsigned keeps bytes from 0x80 up, such as UTF-8 continuation bytes, from
        // counting as control bytes.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) return true;
    }
    return false;
}

namespace {

struct Field {
    std::string_view name;
    // `value` refers into the settings, so a Field is only usable while that CloudSettings lives;
    // here each list lives for one call.
    const std::string& value;
};

// The first field of `fields` (trimmed) that holds a control character.
Status refuse_control_bytes(std::initializer_list<Field> fields) {
    // Fields are tried in list order, so the first failing one in that order is the one named.
    for (const Field& f : fields) {
        if (has_control_byte(trim_unicode_view(f.value))) return make_error(invalid_setting_text(f.name));
    }
    return ok_status();
}

}  // namespace

Status check_upload_settings(const CloudSettings& s) {
    // The key prefix becomes part of every object key.
    if (has_control_byte(trim_unicode_view(s.keyPrefix))) return make_error(invalid_setting_text("keyPrefix"));
    if (s.provider == StorageProvider::cos) {
        if (auto r = refuse_control_bytes({{"cosSecretId", s.cosSecretId},
                                           {"cosSecretKey", s.cosSecretKey},
                                           {"cosBucket", s.cosBucket},
                                           {"cosRegion", s.cosRegion},
                                           {"cosDomain", s.cosDomain}});
            !r) {
            return r;
        }
        // Control bytes are refused first, so a bucket holding both kinds of fault is reported for
        // the control byte.
        if (!is_host_name_text(trim_unicode_view(s.cosBucket))) return make_error(invalid_setting_text("cosBucket"));
        if (!is_host_name_text(trim_unicode_view(s.cosRegion))) return make_error(invalid_setting_text("cosRegion"));
        return ok_status();
    }
    if (auto r = refuse_control_bytes({{"qiniuAccessKey", s.qiniuAccessKey},
                                       {"qiniuSecretKey", s.qiniuSecretKey},
                                       {"qiniuBucket", s.qiniuBucket},
                                       {"qiniuDomain", s.qiniuDomain},
                                       {"qiniuZone", s.qiniuZone}});
        !r) {
        return r;
    }
    if (!is_host_name_text(trim_unicode_view(s.qiniuBucket))) return make_error(invalid_setting_text("qiniuBucket"));
    switch (qiniu_zone_kind(s.qiniuZone)) {
        case QiniuZoneKind::table:
            return ok_status();
        case QiniuZoneKind::address:
            // The user's own endpoint: used whole, but only as an https address of a host.
            if (!is_plain_https_address(qiniu_upload_host(s.qiniuZone, ""))) {
                return make_error(invalid_setting_text("qiniuZone"));
            }
            return ok_status();
        case QiniuZoneKind::label:
            if (!is_host_name_text(to_lower_text(trim_unicode_view(s.qiniuZone)))) {
                return make_error(invalid_setting_text("qiniuZone"));
            }
            return ok_status();
    }
    // Reached only for a zone kind outside the three cases above.
    return ok_status();
}

bool url_names_authority(const std::string& url, std::string_view authority) {
    const auto parts = url_authority(url);
    // Example: for an address with host "h" and port "443" the formed authority is "h:443", so it
    // matches "h:443" but not "h"; a written port must also be in the authority.
    if (!parts || parts->scheme != "https" || parts->has_user || parts->host.empty()) return false;
    const std::string formed = parts->port.empty() ? parts->host : parts->host + ":" + parts->port;
    return formed == authority;
}

bool is_plain_https_address(const std::string& url) {
    if (has_control_byte(url)) return false;
    const auto parts = url_authority(url);
    return parts && parts->scheme == "https" && !parts->has_user && !parts->host.empty();
}

}  // namespace quorvelin
