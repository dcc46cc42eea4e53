#pragma once
// The host services of the window that reach outside the page: the open dialog, and handing
// links, files and folders to the desktop. Main thread only; each replies exactly once.

#include <gtk/gtk.h>

#include <string>

#include "app/dispatcher.h"
#include "common/json.h"

namespace quorvelin {

class DesktopHost {
public:
    explicit DesktopHost(GtkWindow* parent) : parent_(parent) {}

    // dialog.open: the chosen path, or null when the user cancels.
    void open_dialog(const Json& args, ReplyFn reply);
    // opener.openUrl: http, https, mailto and tel links only.
    void open_url(const Json& args, ReplyFn reply);
    // opener.openPath: a file in the Downloads folder, with its default application.
    void open_path(const Json& args, ReplyFn reply);
    // opener.revealItem: the file manager's ShowItems over D-Bus, else the containing folder.
    void reveal_item(const Json& args, ReplyFn reply);

    // Hands an allowed link to its default handler; failures are only logged.
    void launch_uri(const std::string& uri);

private:
    GtkWindow* parent_;
};

}  // namespace quorvelin
