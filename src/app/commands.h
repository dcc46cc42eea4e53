#pragma once
// Each area's commands, added to the dispatcher's table.

#include <vector>

#include "app/dispatcher.h"

namespace quorvelin {

// cancel_cut
void add_core_commands(std::vector<CommandEntry>& table);

}  // namespace quorvelin
