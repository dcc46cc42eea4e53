#pragma once
// The version manifest on the maker's site and the reply of the update check built from it.

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace quorvelin {

// The installer addresses per system. This build reads only `linux`; `mac` and `win` are
// read (they must be strings) and never used.
struct Downloads {
    std::string mac;
    std::string win;
    std::string linux_url;  // the key "linux"
};

struct RemoteManifest {
    std::string version;
    std::string notes;
    std::string page_url;  // "pageUrl"
    Downloads downloads;
};

struct UpdateInfo {
    std::string current_version;
    std::string latest_version;
    bool has_update = false;
    std::string notes;
    std::string page_url;
    std::string download_url;
};

// `downloads`: an object (other keys ignored) or an array [mac, win, linux] that may end early.
Result<Downloads> read_downloads(const Json& value);

// The manifest text: JSON in which neither record (the manifest, its `downloads`) repeats a
// key (objects inside ignored values may); an object (other keys ignored) or
// an array [version, notes, pageUrl, downloads] that may end after version; every field
// holds its type (null is not a string); the version, trimmed, is not empty. Failure: the
// reader's text.
Result<RemoteManifest> read_remote_manifest(std::string_view text);

// latestVersion = version trimmed; pageUrl = pageUrl trimmed, else `product_page`;
// downloadUrl = the linux installer address trimmed, else "" (never the product page: it is
// no installer).
UpdateInfo update_info_from(const RemoteManifest& manifest, std::string_view current_version,
                            std::string_view product_page);

// {"currentVersion", "latestVersion", "hasUpdate", "notes", "pageUrl", "downloadUrl"}.
OrderedJson update_info_json(const UpdateInfo& info);

}  // namespace quorvelin
