#include "app/commands.h"

namespace quorvelin {

void add_store_commands(std::vector<CommandEntry>& /*table*/) {}

}  // namespace quorvelin
