#pragma once
// The host services the page may call, and the checks of their arguments. Both shells (the
// window and the loopback browser mode) use these; each performs the services its own way.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace quorvelin {

enum class HostService {
    dialog_open,
    open_url,
    open_path,
    reveal_item,
    app_version,
    app_settings,
    event_listen,
    event_unlisten,
};

// "dialog.open", "opener.openUrl", "opener.openPath", "opener.revealItem", "app.version",
// "app.settings" (the page's settings, shell/page_settings.h), "event.listen", "event.unlisten";
// nothing for any other name.
std::optional<HostService> find_host_service(std::string_view name);

// "host service `NAME` is not allowed"
std::string host_refused_text(std::string_view name);

// Whether a link may be handed to its default handler: http, https, mailto or tel (the scheme
// without regard to letter case), and no blanks or control characters anywhere.
bool link_allowed(std::string_view url);

// opener.openUrl {url}: the link, when allowed.
Result<std::string> read_link_args(const Json& args);

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // letters and digits only, without the dot
};

struct DialogRequest {
    bool directory = false;
    std::vector<FileFilter> filters;
    std::string title;
};

// dialog.open {directory, filters: [{name, extensions}], title?}
Result<DialogRequest> read_dialog_args(const Json& args);

// opener.openPath {path}: an absolute path of an existing regular file inside `allowed_folder`
// (the Downloads folder, where the update installer is saved).
Result<std::filesystem::path> read_open_path_args(const Json& args, const std::filesystem::path& allowed_folder);

// opener.revealItem {paths: [...]} (or one {path}): absolute paths of existing files or folders.
Result<std::vector<std::filesystem::path>> read_reveal_args(const Json& args);

// event.listen / event.unlisten {event}: a non-empty event name.
Result<std::string> read_event_args(const Json& args);

}  // namespace quorvelin
