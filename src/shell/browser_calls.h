#pragma once
// How the browser mode answers the page's calls.

#include <string>
#include <string_view>

#include "app/dispatcher.h"
#include "common/json.h"
#include "common/result.h"
#include "shell/bridge_server.h"
#include "shell/main_queue.h"

namespace quorvelin {

// A host service in the browser mode ("host:" already taken off the name): the version, the
// page's settings and listen/unlisten are answered (every event goes to every open stream, so
// listening needs no bookkeeping); dialogs are asked in the page, and opening links, files or
// folders is left to the browser, since the server may run on a machine without a desktop
// session; so those and any other name are refused.
Result<std::string> browser_host_call(std::string_view name, const Json& args);

// Host services ("host:<name>") are answered on the calling thread; core commands go through
// the dispatcher on `main`, one at a time, and a name the dispatcher does not handle is
// answered with "Command NAME not found".
BridgeCallHandler browser_call_handler(CommandEnv& env, MainQueue& main);

}  // namespace quorvelin
