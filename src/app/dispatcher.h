#pragma once
// The command dispatcher: every call of the page's own commands arrives here by name.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/event_sink.h"
#include "app/task_runtime.h"
#include "common/json.h"
#include "common/json_write.h"
#include "common/result.h"

namespace quorvelin {

class CredentialStore;

// What the shell supplies to commands besides the page's arguments.
struct CommandEnv {
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    EventSink* events = nullptr;
    TaskRuntime* runtime = nullptr;
    CredentialStore* credentials = nullptr;
    // The application data folder ("unknown path" when there is no home folder).
    std::function<Result<std::filesystem::path>()> app_data_dir;
};

// One reply per call: compact JSON text on success, one error text on failure.
struct CommandReply {
    bool ok = false;
    std::string body;
};
// Called exactly once per call, from the main thread (synchronous commands) or from a
// runtime worker (asynchronous ones); the shell marshals it to its own loop.
using ReplyFn = std::function<void(CommandReply)>;

enum class RunMode { sync, async };

// A command body: reads its arguments from the call's argument object and returns the
// reply as compact JSON text, or one error text.
using CommandBody = std::function<Result<std::string>(const Json& args, CommandEnv& env)>;

struct CommandEntry {
    std::string_view name;
    RunMode mode;
    // For asynchronous commands: the reply when the task ends without a result ("{}" is the
    // runtime's description).
    std::string_view task_failure_text;
    CommandBody body;
};

// The table of handled commands.
const std::vector<CommandEntry>& command_table();

// Handles one call. Returns false (and drops the call without replying) when `name` is not a
// command of the table; the shell then rejects it with unknown_command_text(name). An
// asynchronous command whose task cannot start (no thread for it) replies at once with its
// task_failure_text, the runtime's reason in the place of {}. No exception leaves it.
bool invoke_dispatch(const std::string& name, Json args, ReplyFn reply, CommandEnv& env);

// Runs one command's body and gives its reply. An exception the body lets out (out of memory
// included) becomes the error text, filled into the entry's task_failure_text when it has one.
CommandReply run_command(const CommandEntry& entry, const Json& args, CommandEnv& env);

// "Command {} not found".
std::string unknown_command_text(std::string_view name);

// Reply helpers for command bodies.
inline Result<std::string> reply_null() { return std::string("null"); }
inline Result<std::string> reply_json(const OrderedJson& value) { return write_json(value); }

}  // namespace quorvelin
