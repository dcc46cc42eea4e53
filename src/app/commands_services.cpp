/*
 * Connects the place-search and app-update services to the command table. Each command reads its
 * `req` argument where it has one and calls the service. A failure is passed on as the reply's
 * error, and a result is replied as JSON. The installer download reports its byte counts to the
 * page through emit_download_progress. Search runs as a sync command; the update check and the
 * download run async.
 */
#include "app/commands.h"
#include "common/json_read.h"
#include "platform/manifest.h"
#include "search/tianditu_search.h"
#include "update/installer_download.h"
#include "update/update_check.h"

namespace quorvelin {

namespace {

struct DownloadUpdateRequest {
    std::string url;
    std::string version;
};

Result<DownloadUpdateRequest> read_download_update_request(const Json& value) {
    DownloadUpdateRequest request;
    // Each rule binds a key to a member of `request`, so read_record fills `request` in place, and
    // the rules must not outlive it.
    const std::vector<FieldRule> fields = {
        field("url", request.url, read_string),
        field("version", request.version, read_string),
    };
    // Any field that fails to read refuses the whole request with the reader's text; a partly
    // filled request is never returned.
    if (auto err = read_record(value, "DownloadUpdateRequest", fields)) return make_error(*err);
    return request;
}

}  // namespace

// Sends one "update-download-progress" event; a failed send never changes the download.
void emit_download_progress(EventSink* events, std::uint64_t received, std::uint64_t total) {
    if (events == nullptr) return;
    // The catch-all keeps a throwing event sink from ending the download, because this runs inside
    // the installer's progress callback.
    try {
        events->emit_json("update-download-progress", download_progress_json(received, total));
    } catch (...) {
    }
}

// search_tianditu: reads `req`, searches (blocking this thread) and replies its SearchResult.
Result<std::string> search_tianditu_command(const Json& args, CommandEnv& env) {
    auto request = read_arg(args, "req", "search_tianditu", read_search_request);
    if (!request) return std::move(request).take_error();
    auto result = search_tianditu(*request);
    if (!result) return std::move(result).take_error();
    return reply_json(search_result_json(*result));
}

// check_app_update: fetches the maker's manifest on this worker thread and replies UpdateInfo.
Result<std::string> check_app_update_command(const Json& args, CommandEnv& env) {
    // Only this build's kAppVersion goes to the fetch; the command's arguments are never read.
    auto info = fetch_remote_manifest(kAppVersion);
    if (!info) return std::move(info).take_error();
    return reply_json(update_info_json(*info));
}

// download_app_update: reads `req`, downloads the installer on this worker thread with
// "update-download-progress" events and replies its DownloadResult.
Result<std::string> download_app_update_command(const Json& args, CommandEnv& env) {
    auto request = read_arg(args, "req", "download_app_update", read_download_update_request);
    if (!request) return std::move(request).take_error();
    EventSink* events = env.events;
    // The lambda copies only the sink pointer, so it holds no reference to `env`.
    const DownloadProgressFn progress = [events](std::uint64_t received, std::uint64_t total) {
        emit_download_progress(events, received, total);
    };
    auto result = download_installer(progress, request->url, request->version);
    if (!result) return std::move(result).take_error();
    return reply_json(download_result_json(*result));
}

void add_search_commands(std::vector<CommandEntry>& table) {
    table.push_back({"search_tianditu", RunMode::sync, "", search_tianditu_command});
}

void add_update_commands(std::vector<CommandEntry>& table) {
    table.push_back({"check_app_update", RunMode::async, "检查更新异常: {}", check_app_update_command});
    table.push_back({"download_app_update", RunMode::async, "下载更新异常: {}", download_app_update_command});
}

}  // namespace quorvelin
