#pragma once
// The desktop shell on Linux: one GTK 3 window with a WebKitGTK 4.1 view showing the embedded
// page through the "quorvelin" URI scheme. The page calls the core and the host services
// through the script message handler "quorvelin"; replies and events go back to the page on
// the GTK main loop, whatever thread produced them.

#include <memory>

#include "app/dispatcher.h"
#include "app/event_sink.h"
#include "common/result.h"
#include "shell/app_context.h"

namespace quorvelin {

class DesktopShell {
public:
    // GTK must be initialised on this (the main) thread. With `automation`, a WebDriver session
    // started by WebKitWebDriver may take the window's view.
    DesktopShell(const AppContext& context, CommandEnv& env, bool automation = false);
    ~DesktopShell();
    DesktopShell(const DesktopShell&) = delete;
    DesktopShell& operator=(const DesktopShell&) = delete;

    // Delivers events to the page (only those it listens to). Any thread.
    EventSink& events();

    // Creates the window `main`, loads the page and runs the GTK loop until the window is
    // closed. Returns the loop's exit code, or the reason the window could not be made.
    Result<int> run();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvelin
