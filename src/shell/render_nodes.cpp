/*
 * Looks for a DRM render node by name among a device folder's entries.
 */
#include "shell/render_nodes.h"

#include <system_error>

namespace quorvelin {

bool render_node_present(const std::filesystem::path& dri_folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dri_folder, ec);
    // An unreadable or missing folder counts as having no render node.
    if (ec) return false;
    for (const auto& entry : it) {
        // Matched by name prefix only, so "renderD128" counts and "card0" does not.
        if (entry.path().filename().string().starts_with("renderD")) return true;
    }
    return false;
}

}  // namespace quorvelin
