#pragma once
// The application manifest: fixed facts about the product and its one window.

#include <string_view>

namespace quorvelin {

inline constexpr std::string_view kProductName = "Corvenna手绘地图瓦片切图工具";
inline constexpr std::string_view kExecutableName = "quorvelin";
inline constexpr std::string_view kAppVersion = "1.0.0";
inline constexpr const char* kAppIdentifier = "cn.pemtra.quorvelin";
inline constexpr std::string_view kPackageName = "tessaron";
inline constexpr std::string_view kAppDescription =
    "Corvenna手绘地图瓦片切图工具 — a desktop tool that cuts hand-drawn maps into web map tiles";

// What the manifest fixes of a window: its label, title, the embedded page it opens with, the
// size it opens at and the size it cannot be made smaller than.
struct WindowManifest {
    std::string_view label;
    std::string_view title;
    std::string_view url;
    int width;
    int height;
    int min_width;
    int min_height;
};

inline constexpr WindowManifest kMainWindow{"main", kProductName, "index.html", 1280, 860, 960, 640};

}  // namespace quorvelin
