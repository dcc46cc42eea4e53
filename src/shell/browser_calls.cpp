/*
 * Answers the page's calls in the browser mode. A name with the "host:" prefix is answered at once
 * on the calling thread by browser_host_call. Every other name is posted to the main queue and
 * handed to invoke_dispatch there, so core commands run one at a time.
 */
#include "shell/browser_calls.h"

#include "common/json_write.h"
#include "platform/manifest.h"
#include "shell/host_services.h"
#include "shell/page_settings.h"

namespace quorvelin {

Result<std::string> browser_host_call(std::string_view name, const Json& args) {
    auto service = find_host_service(name);
    // A name that find_host_service does not know is refused with host_refused_text.
    if (!service) return make_error(host_refused_text(name));
    switch (*service) {
        case HostService::app_version:
            return write_json(Json(std::string(kAppVersion)));
        case HostService::app_settings:
            return page_settings_json();
        case HostService::event_listen:
        case HostService::event_unlisten: {
            auto event = read_event_args(args);
            // Listen and unlisten only check their arguments; a valid call is answered with the
            // JSON text null.
            if (!event) return std::move(event).take_error();
            return std::string("null");
        }
        case HostService::dialog_open:
            return make_error("dialog.open is not available in the browser mode: the page asks for the path");
        case HostService::open_url:
        case HostService::open_path:
        case HostService::reveal_item:
            return make_error(std::string(name) + " is not available in the browser mode");
    }
    return make_error(host_refused_text(name));
}

BridgeCallHandler browser_call_handler(CommandEnv& env, MainQueue& main) {
    // The handler holds env and main by reference, so both must outlive the server that calls it.
    return [&env, &main](std::string cmd, Json args, ReplyFn reply) {
        constexpr std::string_view host_prefix = "host:";
        if (cmd.starts_with(host_prefix)) {
            // The prefix is cut off before lookup: "host:dialog.open" is looked up as
            // "dialog.open".
            auto result = browser_host_call(std::string_view(cmd).substr(host_prefix.size()), args);
            reply(result ? CommandReply{true, std::move(result).value()}
                         : CommandReply{false, std::move(result).take_error().message});
            return;
        }
        main.post([&env, cmd = std::move(cmd), args = std::move(args), reply = std::move(reply)]() mutable {
            // invoke_dispatch takes the reply only when it handles the call.
            ReplyFn keep = reply;
            if (!invoke_dispatch(cmd, std::move(args), std::move(reply), env)) {
                keep(CommandReply{false, unknown_command_text(cmd)});
            }
        });
    };
}

}  // namespace quorvelin
