#pragma once
// "index.html" of a cut: the cut's tiles over a base map with Leaflet 1.9.4.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvelin {

struct PreviewPageInputs {
    std::string map_provider;
    double center_lon = 0.0;
    double center_lat = 0.0;
    double west = 0.0;
    double south = 0.0;
    double east = 0.0;
    double north = 0.0;
    std::uint8_t min_zoom = 0;
    std::uint8_t max_zoom = 0;
    std::uint32_t tile_size = 256;
    std::string path_template;  // effective template
    std::string extension;      // "png", "jpg" or "webp"
};

// "高德地图", "腾讯地图", "天地图" or "地图".
std::string_view provider_name(std::string_view map_provider);

// Degrees with exactly 8 decimals, whatever the locale ("116.39700000", "-0.50000000").
std::string format_degrees(double value);

// `text` as a single-quoted JavaScript string literal that is safe inside an HTML script
// element (quotes, backslashes, "<", ">", "&" and line breaks escaped).
std::string js_string_literal(std::string_view text);

// The page text. Addresses of the map library and of the base tiles come from configuration.
std::string preview_page_html(const PreviewPageInputs& inputs);

// Writes the page as "index.html" (created or truncated, never through a link) into the folder
// open as `folder_fd`, in one write. Failure: the system's text.
Status write_preview_page(int folder_fd, const PreviewPageInputs& inputs);

}  // namespace quorvelin
