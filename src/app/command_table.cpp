/*
 * Builds the dispatcher's command table on the first call, with each area appending its entries in
 * a fixed order; later calls return the same vector.
 */
#include "app/commands.h"
#include "app/dispatcher.h"

namespace quorvelin {

const std::vector<CommandEntry>& command_table() {
    static const std::vector<CommandEntry> table = [] {
        std::vector<CommandEntry> t;
        add_core_commands(t);
        add_intake_commands(t);
        add_cut_commands(t);
        add_store_commands(t);
        add_cloud_commands(t);
        add_search_commands(t);
        add_update_commands(t);
        return t;
    }();
    return table;
}

}  // namespace quorvelin
