#include <filesystem>

#include "app/commands.h"
#include "app/cut_history.h"
#include "app/project_file.h"
#include "cloud/cloud_settings.h"
#include "common/atomic_file.h"
#include "common/file_lock.h"
#include "common/json_read.h"
#include "platform/folders.h"

namespace quorvelin {
namespace {

// The application data folder as the shell gives it, or "unknown path".
Result<std::filesystem::path> app_data_dir_or_error(const CommandEnv& env) {
    if (env.app_data_dir) return env.app_data_dir();
    return app_data_dir();
}

// The lock file of the data folder. Every process of the user (two windows, a window and the
// browser mode) holds its lock from reading a file of the folder to writing it back, so that
// none writes over what another has just written.
constexpr std::string_view kDataFolderLockName = ".lock";

// Creates the data folder, waits for its lock and then removes the new files that writes of
// `file` (a file of the folder) killed midway left there: every write of it holds the lock, so
// none of them is in progress. Failure: the system's error text.
Result<FileLock> lock_data_folder(const std::filesystem::path& folder, std::string_view file) {
    if (auto made = create_folders(folder); !made) return std::move(made).take_error();
    auto lock = FileLock::acquire(folder / kDataFolderLockName);
    if (lock) remove_leftover_temp_files(folder / file);
    return lock;
}

Result<std::string> reply_history(const std::vector<CutHistoryItem>& items) {
    return reply_json(cut_history_json(items));
}

// Writes the changed list, keeping an unreadable file beside it, and replies the list.
Result<std::string> save_and_reply(const std::filesystem::path& folder, const LoadedHistory& history) {
    if (auto saved = save_cut_history(folder, history.items, history.unreadable); !saved) {
        return std::move(saved).take_error();
    }
    return reply_history(history.items);
}

}  // namespace

// list_cut_history: the history as read; nothing is written.
Result<std::string> list_cut_history(const Json& /*args*/, CommandEnv& env) {
    auto folder = app_data_dir_or_error(env);
    if (!folder) return std::move(folder).take_error();
    return reply_history(load_cut_history(*folder).items);
}

// add_cut_history: the entry goes first, replacing any entry with its output folder.
Result<std::string> add_cut_history(const Json& args, CommandEnv& env) {
    auto item = read_arg(args, "item", "add_cut_history", read_cut_history_item);
    if (!item) return std::move(item).take_error();
    auto folder = app_data_dir_or_error(env);
    if (!folder) return std::move(folder).take_error();
    fill_cut_history_item(*item);
    auto lock = lock_data_folder(*folder, kCutHistoryFileName);
    if (!lock) return std::move(lock).take_error();
    LoadedHistory history = load_cut_history(*folder);
    add_to_cut_history(history.items, std::move(item).value());
    return save_and_reply(*folder, history);
}

// remove_cut_history: deletes every entry with the id; the file is written even when none was.
Result<std::string> remove_cut_history(const Json& args, CommandEnv& env) {
    auto id = read_arg(args, "id", "remove_cut_history", read_string);
    if (!id) return std::move(id).take_error();
    auto folder = app_data_dir_or_error(env);
    if (!folder) return std::move(folder).take_error();
    auto lock = lock_data_folder(*folder, kCutHistoryFileName);
    if (!lock) return std::move(lock).take_error();
    LoadedHistory history = load_cut_history(*folder);
    remove_from_cut_history(history.items, *id);
    return save_and_reply(*folder, history);
}

// save_project: any JSON value into the file the caller names.
Result<std::string> save_project(const Json& args, CommandEnv& /*env*/) {
    auto req = read_arg(args, "req", "save_project", read_save_project_request);
    if (!req) return std::move(req).take_error();
    if (auto saved = save_project_file(req->path, req->data); !saved) return std::move(saved).take_error();
    return reply_null();
}

// load_project: the file's JSON value, its object keys in byte order.
Result<std::string> load_project(const Json& args, CommandEnv& /*env*/) {
    auto path = read_arg(args, "path", "load_project", read_path);
    if (!path) return std::move(path).take_error();
    auto value = load_project_file(*path);
    if (!value) return std::move(value).take_error();
    return write_json(*value);
}

// get_cloud_settings: the stored settings, secret keys included.
Result<std::string> get_cloud_settings(const Json& /*args*/, CommandEnv& env) {
    auto folder = app_data_dir_or_error(env);
    if (!folder) return std::move(folder).take_error();
    return reply_json(cloud_settings_json(load_cloud_settings(*folder, env.credentials)));
}

// set_cloud_settings: secret keys into the credential store, the rest into the file; replies
// the settings as received.
Result<std::string> set_cloud_settings(const Json& args, CommandEnv& env) {
    auto settings = read_arg(args, "settings", "set_cloud_settings", read_cloud_settings);
    if (!settings) return std::move(settings).take_error();
    auto folder = app_data_dir_or_error(env);
    if (!folder) return std::move(folder).take_error();
    // Secrets and file under one lock: two processes saving at once leave one's settings whole.
    auto lock = lock_data_folder(*folder, kCloudSettingsFileName);
    if (!lock) return std::move(lock).take_error();
    if (auto stored = store_cloud_settings(*folder, *settings, env.credentials); !stored) {
        return std::move(stored).take_error();
    }
    return reply_json(cloud_settings_json(*settings));
}

void add_store_commands(std::vector<CommandEntry>& table) {
    table.push_back({"list_cut_history", RunMode::sync, "", list_cut_history});
    table.push_back({"add_cut_history", RunMode::sync, "", add_cut_history});
    table.push_back({"remove_cut_history", RunMode::sync, "", remove_cut_history});
    table.push_back({"save_project", RunMode::sync, "", save_project});
    table.push_back({"load_project", RunMode::sync, "", load_project});
    table.push_back({"get_cloud_settings", RunMode::sync, "", get_cloud_settings});
    table.push_back({"set_cloud_settings", RunMode::sync, "", set_cloud_settings});
}

}  // namespace quorvelin
