#include "update/update_manifest.h"

#include <vector>

#include "common/json_read.h"
#include "common/json_text.h"
#include "common/record_shape.h"
#include "common/trim.h"
#include "update/app_version.h"

namespace quorvelin {

Result<Downloads> read_downloads(const Json& value) {
    Downloads out;
    const std::vector<FieldRule> fields = {
        field("mac", out.mac, read_string, true),
        field("win", out.win, read_string, true),
        field("linux", out.linux_url, read_string, true),
    };
    if (auto err = read_record(value, "Downloads", fields)) return make_error(*err);
    return out;
}

Result<RemoteManifest> read_remote_manifest(std::string_view text) {
    RemoteManifest out;
    const std::vector<FieldRule> fields = {
        field("version", out.version, read_string),
        field("notes", out.notes, read_string, true),
        field("pageUrl", out.page_url, read_string, true),
        field("downloads", out.downloads, read_downloads, true),
    };
    auto root = parse_json(text);
    if (!root) return std::move(root).take_error();
    // Keys are unique within the manifest and its record `downloads`; values the reader ignores
    // may repeat theirs.
    static const RecordShape kDownloadsShape;
    const RecordShape shape{false, nullptr, {nested_field(fields, "downloads", kDownloadsShape)}};
    if (auto repeated = repeated_record_key(text, shape)) return make_error(*repeated);
    if (auto err = read_record(*root, "RemoteManifest", fields)) return make_error(*err);
    if (trim_unicode_view(out.version).empty()) {
        return make_error(invalid_value_text(describe_json_value(Json(out.version)), "a non-empty version"));
    }
    return out;
}

UpdateInfo update_info_from(const RemoteManifest& manifest, std::string_view current_version,
                            std::string_view product_page) {
    UpdateInfo info;
    info.current_version = trim_unicode(current_version);
    info.latest_version = trim_unicode(manifest.version);
    info.has_update = is_newer_version(info.latest_version, current_version);
    info.notes = manifest.notes;
    info.page_url = trim_unicode(manifest.page_url);
    if (info.page_url.empty()) info.page_url = std::string(product_page);
    info.download_url = trim_unicode(manifest.downloads.linux_url);
    return info;
}

OrderedJson update_info_json(const UpdateInfo& info) {
    OrderedJson out = OrderedJson::object();
    out["currentVersion"] = info.current_version;
    out["latestVersion"] = info.latest_version;
    out["hasUpdate"] = info.has_update;
    out["notes"] = info.notes;
    out["pageUrl"] = info.page_url;
    out["downloadUrl"] = info.download_url;
    return out;
}

}  // namespace quorvelin
