#pragma once
// The application context handed to the shell at start-up: the manifest's facts and the
// embedded front-end files.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "assets/asset_table.h"
#include "common/result.h"
#include "platform/manifest.h"

namespace quorvelin {

struct AppContext {
    std::string_view product_name;
    std::string_view identifier;
    std::string_view version;
    WindowManifest window;
    std::span<const EmbeddedAsset> assets;
    std::string_view script_hash;
    // Answers a request path from the embedded files (the serving rules of the asset table).
    std::function<std::optional<ServedAsset>(std::string_view)> serve;
};

AppContext generate_app_context(std::span<const EmbeddedAsset> assets, std::string_view script_hash,
                                std::function<std::optional<ServedAsset>(std::string_view)> serve);

// Runs `build` on a new thread with an 8 MiB stack and waits for it. Fails with
// "unable to create thread with 8MiB stack" and the system's error when the thread cannot start.
Result<AppContext> build_on_large_stack(const std::function<AppContext()>& build);

}  // namespace quorvelin
