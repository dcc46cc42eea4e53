#pragma once
// Start-up: from the process entry to the running window (or browser mode). Never returns.

namespace quorvelin {

[[noreturn]] void app_run(int argc, char** argv);

}  // namespace quorvelin
