#include "update/update_manifest.h"

#include <optional>
#include <set>
#include <vector>

#include "common/json_read.h"
#include "common/json_text.h"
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

namespace {

// Finds a key written twice in one of the manifest's records: the manifest object itself and
// its `downloads` object (by key, or as the fourth element of the array form). Objects inside
// values the reader ignores may repeat keys; they are never read.
class RecordKeyCheck final : public nlohmann::json_sax<Json> {
public:
    std::optional<std::string> duplicate;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        Frame& f = frames_.back();
        if (f.kind == Kind::manifest_object || f.kind == Kind::downloads_object) {
            if (!f.keys.insert(name).second) {
                duplicate = name;
                return false;
            }
        }
        f.last_key = name;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    enum class Kind { manifest_object, manifest_array, downloads_object, other };
    struct Frame {
        Kind kind = Kind::other;
        std::set<std::string> keys;
        std::string last_key;
        std::size_t index = 0;  // elements of an array so far
    };

    // What the value now starting is: the kind its place in its parent gives it.
    Kind place(bool object) {
        if (frames_.empty()) return object ? Kind::manifest_object : Kind::manifest_array;
        Frame& parent = frames_.back();
        bool is_downloads = false;
        if (parent.kind == Kind::manifest_object) is_downloads = parent.last_key == "downloads";
        if (parent.kind == Kind::manifest_array) is_downloads = parent.index == 3;
        ++parent.index;
        return object && is_downloads ? Kind::downloads_object : Kind::other;
    }
    bool value() {
        if (!frames_.empty()) ++frames_.back().index;
        return true;
    }
    bool open(bool object) {
        Frame f;
        f.kind = place(object);
        frames_.push_back(std::move(f));
        return true;
    }
    bool close() {
        frames_.pop_back();
        return true;
    }

    std::vector<Frame> frames_;
};

}  // namespace

Result<RemoteManifest> read_remote_manifest(std::string_view text) {
    auto root = parse_json(text);
    if (!root) return std::move(root).take_error();
    RecordKeyCheck check;
    Json::sax_parse(text.begin(), text.end(), &check);
    if (check.duplicate) return make_error("duplicate field `" + *check.duplicate + "`");
    RemoteManifest out;
    const std::vector<FieldRule> fields = {
        field("version", out.version, read_string),
        field("notes", out.notes, read_string, true),
        field("pageUrl", out.page_url, read_string, true),
        field("downloads", out.downloads, read_downloads, true),
    };
    if (auto err = read_record(*root, "RemoteManifest", fields)) return make_error(*err);
    if (trim_unicode_view(out.version).empty()) {
        return make_error(invalid_value_text("string " + Json(out.version).dump(), "a non-empty version"));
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
