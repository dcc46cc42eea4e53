#include "app/commands.h"

namespace quorvelin {

void add_intake_commands(std::vector<CommandEntry>& /*table*/) {}

}  // namespace quorvelin
