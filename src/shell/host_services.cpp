/*
 * Checks the JSON arguments the page sends to host services and returns either a value ready for
 * the shell to act on or an error message worded for the page. find_host_service maps a name to
 * the HostService enum, and each read_*_args function checks the shape and types of one service's
 * args before returning any value. File arguments go through existing_absolute_path, which
 * requires an absolute path that exists when checked. openPath also resolves the path and requires
 * it to lie inside one allowed folder.
 */
#include "shell/host_services.h"

#include <algorithm>
#include <system_error>

#include "common/ascii_case.h"

namespace quorvelin {

namespace {

// Empty or relative text is refused before the file system is touched; the error_code overload of
// exists returns false rather than throwing, so an inaccessible path reads as missing.
Result<std::filesystem::path> existing_absolute_path(const std::string& text) {
    std::filesystem::path path(text);
    if (text.empty() || !path.is_absolute()) return make_error("not an absolute path: " + text);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return make_error("no such file or folder: " + text);
    return path;
}

// Fails when args is not an object, the key is absent or the value is not a string; a JSON null
// counts as present but not a string.
Result<std::string> string_arg(const Json& args, const char* key) {
    if (!args.is_object() || !args.contains(key)) return make_error(std::string("missing `") + key + "`");
    const Json& value = args.at(key);
    if (!value.is_string()) return make_error(std::string("`") + key + "` must be a string");
    return value.get<std::string>();
}

Result<std::filesystem::path> path_arg(const Json& args) {
    auto text = string_arg(args, "path");
    // Only a string that passed the check reaches the path check; otherwise its error is forwarded
    // unchanged.
    if (!text) return std::move(text).take_error();
    return existing_absolute_path(text.value());
}

}  // namespace

// Exact, case-sensitive comparison: "Dialog.open" gives nothing.
std::optional<HostService> find_host_service(std::string_view name) {
    if (name == "dialog.open") return HostService::dialog_open;
    if (name == "opener.openUrl") return HostService::open_url;
    if (name == "opener.openPath") return HostService::open_path;
    if (name == "opener.revealItem") return HostService::reveal_item;
    if (name == "app.version") return HostService::app_version;
    if (name == "app.settings") return HostService::app_settings;
    if (name == "event.listen") return HostService::event_listen;
    if (name == "event.unlisten") return HostService::event_unlisten;
    return std::nullopt;
}

std::string host_refused_text(std::string_view name) {
    return "host service `" + std::string(name) + "` is not allowed";
}

bool link_allowed(std::string_view url) {
    // Any byte up to 0x20 (the space and control characters) or DEL refuses the whole link.
    if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) return false;
    auto colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string scheme = ascii_lower(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 1);
    if (scheme == "http" || scheme == "https") return rest.size() > 2 && rest.starts_with("//");
    // Something must follow the colon: "mailto:" alone is refused.
    if (scheme == "mailto" || scheme == "tel") return !rest.empty();
    return false;
}

Result<std::string> read_link_args(const Json& args) {
    auto url = string_arg(args, "url");
    // The string check's error is returned as is.
    if (!url) return url;
    if (!link_allowed(*url)) {
        return make_error("opening `" + url.value() + "` is not allowed: only http, https, mailto and tel links are opened");
    }
    return url;
}

Result<DialogRequest> read_dialog_args(const Json& args) {
    if (!args.is_object()) return make_error("dialog options must be an object");
    DialogRequest out;
    // A missing key and a JSON null both keep the default; only another wrong type is an error.
    if (auto it = args.find("directory"); it != args.end() && !it->is_null()) {
        if (!it->is_boolean()) return make_error("`directory` must be true or false");
        out.directory = it->get<bool>();
    }
    if (auto it = args.find("title"); it != args.end() && !it->is_null()) {
        if (!it->is_string()) return make_error("`title` must be a string");
        out.title = it->get<std::string>();
    }
    if (auto it = args.find("filters"); it != args.end() && !it->is_null()) {
        if (!it->is_array()) return make_error("`filters` must be a list");
        // The first bad filter or extension fails the whole request; no partial list is returned.
        for (const Json& item : *it) {
            if (!item.is_object()) return make_error("each filter must be an object");
            FileFilter filter;
            auto name = item.find("name");
            if (name == item.end() || !name->is_string()) return make_error("a filter needs a `name` string");
            filter.name = name->get<std::string>();
            auto extensions = item.find("extensions");
            if (extensions == item.end() || !extensions->is_array() || extensions->empty()) {
                return make_error("a filter needs a non-empty `extensions` list");
            }
            for (const Json& ext : *extensions) {
                if (!ext.is_string()) return make_error("a filter extension must be a string");
                std::string text = ext.get<std::string>();
                // Every character must be a letter or digit, so "tar.gz" or ".png" is refused.
                if (text.empty() || !std::all_of(text.begin(), text.end(),
                                                 [](unsigned char c) { return std::isalnum(c) != 0; })) {
                    return make_error("not a file extension: " + text);
                }
                filter.extensions.push_back(std::move(text));
            }
            out.filters.push_back(std::move(filter));
        }
    }
    return out;
}

Result<std::filesystem::path> read_open_path_args(const Json& args, const std::filesystem::path& allowed_folder) {
    auto path = path_arg(args);
    if (!path) return path;
    std::error_code ec;
    // canonical resolves symlinks, "." and ".." and fails on a missing target, so the containment
    // check below compares real locations and a link inside the folder that points outside it is
    // refused.
    auto file = std::filesystem::canonical(*path, ec);
    if (ec || !std::filesystem::is_regular_file(file, ec)) return make_error("not a file: " + path->string());
    // weakly_canonical resolves the folder even if its trailing part does not exist.
    auto folder = std::filesystem::weakly_canonical(allowed_folder, ec);
    if (ec) return make_error("opening files outside " + allowed_folder.string() + " is not allowed");
    // For folder /home/u/Downloads, file /home/u/Downloads/a.bin gives "a.bin" and passes, while
    // /home/u/x gives "../x" and is refused; an empty result, where no relative path can be
    // formed, is refused too.
    auto relative = file.lexically_relative(folder);
    if (relative.empty() || *relative.begin() == ".." || relative.is_absolute()) {
        return make_error("opening files outside " + allowed_folder.string() + " is not allowed");
    }
    return file;
}

Result<std::vector<std::filesystem::path>> read_reveal_args(const Json& args) {
    std::vector<std::filesystem::path> out;
    // When `paths` is present it is used and `path` is ignored; one bad entry fails the whole
    // list.
    if (args.is_object() && args.contains("paths")) {
        const Json& paths = args.at("paths");
        if (!paths.is_array() || paths.empty()) return make_error("`paths` must be a non-empty list");
        for (const Json& item : paths) {
            if (!item.is_string()) return make_error("`paths` must hold strings");
            auto path = existing_absolute_path(item.get<std::string>());
            if (!path) return std::move(path).take_error();
            out.push_back(std::move(path).value());
        }
        return out;
    }
    auto path = path_arg(args);
    if (!path) return std::move(path).take_error();
    out.push_back(std::move(path).value());
    return out;
}

Result<std::string> read_event_args(const Json& args) {
    auto name = string_arg(args, "event");
    // A missing or non-string name keeps string_arg's error; only an empty string gets this one.
    if (name && name->empty()) return make_error("`event` must not be empty");
    return name;
}

}  // namespace quorvelin
