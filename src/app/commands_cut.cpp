#include "app/commands.h"

namespace quorvelin {

void add_cut_commands(std::vector<CommandEntry>& /*table*/) {}

}  // namespace quorvelin
