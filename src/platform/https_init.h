#pragma once
// libcurl's global set-up, on its own so that start-up code can call it without the client's
// request and response records.

namespace quorvelin {

// Once per process before any thread sends (start-up calls it; calling it again does nothing).
void https_global_init();

}  // namespace quorvelin
