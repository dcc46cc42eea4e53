#include <atomic>

#include "app/commands.h"

namespace quorvelin {

// cancel_cut: store true into the cut-cancel flag and reply null. Reads nothing from the
// page and cannot fail; a running cut stops at its next check.
Result<std::string> cancel_cut(const Json& /*args*/, CommandEnv& env) {
    env.state->cancel_flag->store(true, std::memory_order_release);
    return reply_null();
}

void add_core_commands(std::vector<CommandEntry>& table) {
    table.push_back({"cancel_cut", RunMode::sync, "", cancel_cut});
}

}  // namespace quorvelin
