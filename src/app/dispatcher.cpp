#include "app/dispatcher.h"

#include <exception>

#include "common/text.h"

namespace quorvelin {

std::string unknown_command_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string fill_text(std::string_view pattern, std::string_view value) { return fill_placeholders(pattern, {value}); }

namespace {

CommandReply to_reply(Result<std::string>&& result) {
    if (result) return CommandReply{true, std::move(result).value()};
    return CommandReply{false, std::move(result).take_error().message};
}

const CommandEntry* find_command(const std::string& name) {
    for (const auto& entry : command_table()) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

}  // namespace

bool invoke_dispatch(const std::string& name, Json args, ReplyFn reply, CommandEnv& env) {
    const CommandEntry* entry = find_command(name);
    if (entry == nullptr) return false;

    if (entry->mode == RunMode::sync) {
        reply(to_reply(entry->body(args, env)));
        return true;
    }

    TaskRuntime& runtime = env.runtime != nullptr ? *env.runtime : TaskRuntime::shared();
    runtime.spawn([entry, args = std::move(args), reply = std::move(reply), &env]() {
        CommandReply out;
        try {
            out = to_reply(entry->body(args, env));
        } catch (const std::exception& e) {
            out = CommandReply{false, fill_text(entry->task_failure_text, e.what())};
        } catch (...) {
            out = CommandReply{false, fill_text(entry->task_failure_text, "task panicked")};
        }
        reply(std::move(out));
    });
    return true;
}

}  // namespace quorvelin
