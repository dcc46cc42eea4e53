#include "app/dispatcher.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <new>

#include "common/text.h"

namespace quorvelin {

std::string unknown_command_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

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

// The entry's text for a task that ends without a result, "{}" (the description alone) when it
// has none.
std::string_view failure_pattern(const CommandEntry& entry) {
    return entry.task_failure_text.empty() ? std::string_view("{}") : entry.task_failure_text;
}

}  // namespace

// Either path replies: no exception of a body reaches the shell's loop or the runtime. An
// exception is described by its own text; one that carries none is named for what it is.
CommandReply run_command(const CommandEntry& entry, const Json& args, CommandEnv& env) {
    const std::string_view pattern = failure_pattern(entry);
    try {
        return to_reply(entry.body(args, env));
    } catch (const std::bad_alloc&) {
        return CommandReply{false, fill_placeholders(pattern, {"memory allocation failed"})};
    } catch (const std::exception& e) {
        return CommandReply{false, fill_placeholders(pattern, {e.what()})};
    } catch (...) {
        return CommandReply{false, fill_placeholders(pattern, {"an exception of unknown type left the command"})};
    }
}

bool invoke_dispatch(const std::string& name, Json args, ReplyFn reply, CommandEnv& env) {
    const CommandEntry* entry = find_command(name);
    if (entry == nullptr) return false;

    // Nothing leaves here: the caller is the shell's loop, where an exception would end the
    // process. A reply that itself fails is lost; the call is then dropped.
    try {
        if (entry->mode == RunMode::sync) {
            reply(run_command(*entry, args, env));
            return true;
        }
        TaskRuntime& runtime = env.runtime != nullptr ? *env.runtime : TaskRuntime::shared();
        auto shared_reply = std::make_shared<ReplyFn>(std::move(reply));
        Status started = runtime.spawn([entry, args = std::move(args), shared_reply, &env]() {
            (*shared_reply)(run_command(*entry, args, env));
        });
        // A task that could not start fails alone, with the command's own text.
        if (!started) (*shared_reply)(CommandReply{false, fill_placeholders(failure_pattern(*entry), {started.error()})});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "command %s: its reply was lost: %s\n", name.c_str(), e.what());
    } catch (...) {
        std::fprintf(stderr, "command %s: its reply was lost\n", name.c_str());
    }
    return true;
}

}  // namespace quorvelin
