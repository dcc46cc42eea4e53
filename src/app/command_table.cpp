#include "app/commands.h"
#include "app/dispatcher.h"

namespace quorvelin {

const std::vector<CommandEntry>& command_table() {
    static const std::vector<CommandEntry> table = [] {
        std::vector<CommandEntry> t;
        add_core_commands(t);
        // Each area adds its commands here as their bodies land.
        return t;
    }();
    return table;
}

}  // namespace quorvelin
