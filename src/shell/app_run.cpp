#include "shell/app_run.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "app/task_runtime.h"
#include "assets/asset_table.h"
#include "platform/credential_store.h"
#include "platform/folders.h"
#include "platform/https_init.h"
#include "platform/manifest.h"
#include "shell/app_context.h"
#include "shell/bridge_access.h"
#include "shell/bridge_server.h"
#include "shell/browser_calls.h"
#include "shell/desktop_shell.h"
#include "shell/launch_options.h"
#include "shell/main_queue.h"

namespace quorvelin {

namespace {

// Ends the process at once: nothing of the application runs at exit, and threads still
// working (cuts, uploads) end with it.
[[noreturn]] void end_process(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    end_process(1);
}

[[noreturn]] void fail_running(const std::string& description) {
    fail("error while running " + std::string(kProductName) + ": " + description);
}

bool display_available() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) return false;
    return gtk_init_check(nullptr, nullptr) != FALSE;
}

[[noreturn]] void run_browser_mode(const AppContext& context, CommandEnv& env, const std::vector<std::uint16_t>& ports) {
    auto token = make_bridge_token();
    if (!token) fail_running(token.error());
    // The main thread drains this queue: synchronous commands run there one at a time.
    auto* main = new MainQueue();
    // The first port that can be had; the failure of the last one stops the process.
    Result<std::unique_ptr<BridgeServer>> server = make_error("no port to listen on");
    for (std::uint16_t port : ports) {
        BridgeServerOptions options;
        options.port = port;
        options.token = *token;
        server = BridgeServer::start(options, browser_call_handler(env, *main), context.serve);
        if (server) break;
    }
    if (!server) fail_running(server.error());
    BridgeServer* bridge = server->release();  // serves until the process is stopped
    env.events = bridge;
    std::printf("%s\n", page_address(bridge->port(), *token).c_str());
    std::fflush(stdout);
    main->run();
    end_process(0);
}

}  // namespace

void app_run(int argc, char** argv) {
    // Before any thread exists: libcurl's global set-up is not thread-safe.
    https_global_init();
    auto options = parse_launch_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "quorvelin: %s\n\n%s", options.error().c_str(), usage_text().c_str());
        end_process(2);
    }
    if (options->help) {
        std::printf("%s", usage_text().c_str());
        end_process(0);
    }

    // Lives as long as the process: asynchronous commands hold on to it.
    auto* env = new CommandEnv();
    env->state = std::make_shared<AppState>();
    env->runtime = &TaskRuntime::shared();
    env->app_data_dir = app_data_dir;
    // The desktop session's Secret Service; it too lives as long as the process. Its library's
    // threads start now, so that a credential call under a later thread limit answers.
    env->credentials = make_system_credential_store().release();
    warm_up_secret_service();

    auto context = build_on_large_stack([] {
        return generate_app_context(asset_table(), script_hash_record(),
                                    [](std::string_view path) { return serve_asset(path); });
    });
    if (!context) fail(context.error());
    if (!serve_asset("/index.html")) fail_running("the embedded page is missing from the executable");

    if (options->serve) run_browser_mode(*context, *env, browser_ports(*options));
    if (!display_available()) {
        std::fprintf(stderr, "no display: starting the browser mode\n");
        run_browser_mode(*context, *env, browser_ports(*options));
    }

    auto* shell = new DesktopShell(*context, *env, options->automation);
    env->events = &shell->events();
    auto status = shell->run();
    if (!status) fail_running(status.error());
    end_process(*status);
}

}  // namespace quorvelin
