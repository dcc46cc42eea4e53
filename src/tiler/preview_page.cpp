/*
 * Builds the cut's preview page by filling one HTML template and writes it as "index.html".
 * preview_page_html turns the inputs into text values, each escaped for where it lands (HTML
 * attribute, JavaScript literal, fixed-decimal degrees), takes the map library and base tile
 * addresses from configuration through base_address, and then copies the template once, putting
 * each "{{NAME}}" placeholder's value in its place. write_preview_page only converts that text to
 * bytes for write_file_below. The helpers hold no state, so their calls can come in any order.
 */
#include "tiler/preview_page.h"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "platform/config.h"
#include "tiler/tile_writer.h"

namespace quorvelin {

namespace {

// Integrity values that Leaflet publishes for its 1.9.4 files.
constexpr std::string_view kLeafletCssIntegrity = "sha256-p4NxAoJBhIIN+hmNHrzRCf9tD/miZyoHS5obTRR9BMY=";
// Both go into the page's integrity attributes, so a browser refuses a library file from the
// configured base whose hash differs from these.
constexpr std::string_view kLeafletJsIntegrity = "sha256-20nQCchB9co0qIjJZRGuk2/Z9VM+kNiyxNV1lvTlZBo=";

// The seam rule widens every tile image by half a pixel: the base layers' 256-pixel tiles at
// their size, the cut's layer (class "cut-tiles") at its own tile size. Neighbours then overlap
// by half a pixel, so the tiles must paint over one another: Leaflet's stylesheet gives them
// `mix-blend-mode: plus-lighter`, which adds the two colours there and draws a bright line along
// every seam in Chromium-based browsers.
constexpr std::string_view kPageTemplate = R"PAGE(<!DOCTYPE html>
<html lang="zh-CN">
  <head>
    <meta charset="UTF-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1.0" />
    <title>{{TITLE}}</title>
    <link rel="stylesheet" href="{{LEAFLET_CSS}}" integrity="{{LEAFLET_CSS_INTEGRITY}}" crossorigin="" />
    <style>
      html,
      body,
      #map {
        height: 100%;
        margin: 0;
      }
      /* 减轻浏览器亚像素导致的瓦片接缝 */
      .leaflet-tile-pane img.leaflet-tile {
        width: calc(256px + 0.5px) !important;
        height: calc(256px + 0.5px) !important;
        /* 放大后的相邻瓦片互相重叠：按常规覆盖绘制，不把重叠处的颜色相加 */
        mix-blend-mode: normal !important;
      }
      .leaflet-tile-pane .cut-tiles img.leaflet-tile {
        width: calc({{TILE_SIZE}}px + 0.5px) !important;
        height: calc({{TILE_SIZE}}px + 0.5px) !important;
      }
      .leaflet-tile {
        border: none !important;
        outline: none !important;
        box-shadow: none !important;
      }
      .zoom-badge {
        position: absolute;
        left: 12px;
        bottom: 12px;
        z-index: 1000;
        background: rgba(15,23,42,.88);
        color: #fff;
        padding: 8px 12px;
        border-radius: 8px;
        font: 600 13px/1.3 system-ui, sans-serif;
        box-shadow: 0 2px 8px rgba(0,0,0,.18);
        letter-spacing: 0.02em;
      }
      .zoom-badge span {
        color: #7dd3c7;
        font-variant-numeric: tabular-nums;
      }
    </style>
  </head>
  <body>
    <div class="zoom-badge" id="zoomBadge">当前视野级别 <span>z=—</span></div>
    <div id="map"></div>
    <script src="{{LEAFLET_JS}}" integrity="{{LEAFLET_JS_INTEGRITY}}" crossorigin=""></script>
    <script>
      var center = [{{CENTER_LAT}}, {{CENTER_LON}}];
      var map = L.map('map', {
        center: center,
        zoom: Math.max({{MAP_MIN_ZOOM}}, Math.min(16, {{MAP_MAX_ZOOM}})),
        minZoom: {{MAP_MIN_ZOOM}},
        maxZoom: {{MAP_MAX_ZOOM}}
      });
{{BASEMAP_JS}}
      L.tileLayer({{TILE_URL}}, {
        className: 'cut-tiles',
        tileSize: {{TILE_SIZE}},
        zoomOffset: {{ZOOM_OFFSET}},
        minZoom: {{MAP_MIN_ZOOM}},
        maxZoom: {{MAP_MAX_ZOOM}},
        opacity: 1,
        bounds: L.latLngBounds([{{SOUTH}}, {{WEST}}], [{{NORTH}}, {{EAST}}])
      }).addTo(map);
      map.fitBounds([[{{SOUTH}}, {{WEST}}], [{{NORTH}}, {{EAST}}]]);
      var zoomBadge = document.getElementById('zoomBadge');
      function updateZoomBadge() {
        var z = map.getZoom();
        var label = Math.round(z) === z ? String(z) : z.toFixed(2);
        zoomBadge.innerHTML = '当前视野级别 <span>z=' + label + '</span>';
      }
      map.on('zoom zoomend moveend', updateZoomBadge);
      updateZoomBadge();
    </script>
  </body>
</html>
)PAGE";

// The search resumes after the inserted text, so a replacement that contains `what` is not
// replaced again; e.g. "./tiles/{z}/{x}/{y}.{ext}" with "png" gives "./tiles/{z}/{x}/{y}.png".
void replace_all(std::string& text, std::string_view what, std::string_view with) {
    std::size_t pos = 0;
    while ((pos = text.find(what, pos)) != std::string::npos) {
        text.replace(pos, what.size(), with);
        pos += with.size();
    }
}

// A configured base address without its trailing "/".
std::string base_address(std::string_view name) {
    // Every trailing slash is stripped, so a configured value ending in "//" still joins with
    // exactly one "/".
    std::string base = config_value(name);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::string leaflet_file(std::string_view file) {
    // base_address has removed the base's trailing slashes, so this "/" is the only one between
    // the base and the file name.
    return base_address("LEAFLET_CDN_BASE") + "/" + std::string(file);
}

// The base map's tiles exist up to `native_zoom`; above it, up to the page's highest zoom,
// Leaflet draws that level's tiles larger instead of leaving the map empty.
std::string basemap_zooms(int native_zoom, int page_max_zoom) {
    // E.g. (18, 20) gives "maxNativeZoom: 18, maxZoom: 20"; with a page maximum of 15 the layer's
    // maxZoom stays at 18.
    return "maxNativeZoom: " + std::to_string(native_zoom) +
           ", maxZoom: " + std::to_string(std::max(native_zoom, page_max_zoom));
}

std::string basemap_script(std::string_view map_provider, int page_max_zoom) {
    std::string layer;
    // Only "amap" and "tencent" get layers of their own; any other provider, "tianditu" and an
    // empty name included, falls through to the OpenStreetMap layer.
    if (map_provider == "amap") {
        layer = "L.tileLayer(" +
                js_string_literal(base_address("AMAP_TILE_BASE") +
                                  "/appmaptile?lang=zh_cn&size=1&scale=1&style=8&x={x}&y={y}&z={z}") +
                ", { subdomains: '1234', " + basemap_zooms(18, page_max_zoom) + ", attribution: '© 高德' }).addTo(map);";
    } else if (map_provider == "tencent") {
        // tms: true makes Leaflet count tile rows from the south, the numbering these tiles use.
        layer = "L.tileLayer(" +
                js_string_literal(base_address("TENCENT_TILE_BASE") +
                                  "/tile?z={z}&x={x}&y={y}&styleid=1&scene=0") +
                ", { subdomains: '0123', " + basemap_zooms(18, page_max_zoom) +
                ", tms: true, attribution: '© 腾讯' }).addTo(map);";
    } else {
        layer = "L.tileLayer(" + js_string_literal(base_address("OSM_TILE_BASE") + "/{z}/{x}/{y}.png") + ", { " +
                basemap_zooms(19, page_max_zoom) + ", attribution: '&copy; OpenStreetMap' }).addTo(map);";
    }
    // The placeholder sits at the start of its template line, so the newline and six spaces set
    // the layer at the script's indent.
    return "\n      " + layer + "\n";
}

// Escapes what could end a double-quoted attribute or start markup; single quotes pass through,
// because the template quotes every attribute with double quotes.
std::string html_attribute(std::string_view text) {
    std::string out;
    for (char ch : text) {
        switch (ch) {
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += ch;
        }
    }
    return out;
}

}  // namespace

// Any provider not named here, including an empty one, gets the generic name.
std::string_view provider_name(std::string_view map_provider) {
    if (map_provider == "amap") return "高德地图";
    if (map_provider == "tencent") return "腾讯地图";
    if (map_provider == "tianditu") return "天地图";
    return "地图";
}

// std::to_chars ignores the locale, so the decimal point is always ".", and the fixed format of
// even the largest double fits the 512-byte buffer; a failure still yields a number the page's
// script can read.
std::string format_degrees(double value) {
    char buf[512];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 8);
    if (res.ec != std::errc()) return "0.00000000";
    return std::string(buf, res.ptr);
}

// Escaping "<" and ">" as \x3C and \x3E keeps a "</script>" in the text from closing the script
// element; e.g. a'b becomes 'a\'b'.
std::string js_string_literal(std::string_view text) {
    std::string out = "'";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto ch = static_cast<unsigned char>(text[i]);
        switch (ch) {
            case '\'': out += "\\'"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '<': out += "\\x3C"; break;
            case '>': out += "\\x3E"; break;
            case '&': out += "\\x26"; break;
            default:
                // Other control bytes become a two-digit \x escape, so no raw control byte reaches
                // the page.
                if (ch < 0x20 || ch == 0x7F) {
                    static constexpr char kHex[] = "0123456789ABCDEF";
                    out += "\\x";
                    out += kHex[ch >> 4];
                    out += kHex[ch & 15];
                } else if (ch == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                           (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                            static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
                    // U+2028 and U+2029 end a line in older script engines.
                    out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                    // The two continuation bytes of the three-byte sequence have been written as
                    // the escape, so they are skipped.
                    i += 2;
                } else {
                    // Every other byte is copied as it stands, so UTF-8 text such as Chinese names
                    // passes through whole.
                    out += static_cast<char>(ch);
                }
        }
    }
    out += "'";
    return out;
}

std::string preview_page_html(const PreviewPageInputs& in) {
    // 512-pixel tiles of zoom z cover what 256-pixel tiles of zoom z + 1 cover: Leaflet shows
    // them one map zoom higher, asking for tile zoom = map zoom - 1.
    const int shift = in.tile_size == 512 ? 1 : 0;
    // Relative to the page, so the page finds its tiles in the "tiles" folder beside it.
    std::string tile_url = "./tiles/" + in.path_template;
    replace_all(tile_url, "{ext}", in.extension);

    // E.g. 512-pixel tiles with zooms 3 to 10: the map runs from zoom 4 to 11 with zoomOffset -1,
    // so at map zoom 11 Leaflet asks for tile zoom 10; the base layer's maximum gets the same
    // shift.
    const std::vector<std::pair<std::string_view, std::string>> values = {
        {"TITLE", "Corvenna手绘地图瓦片切图工具 · " + std::string(provider_name(in.map_provider))},
        {"LEAFLET_CSS", html_attribute(leaflet_file("leaflet.css"))},
        {"LEAFLET_CSS_INTEGRITY", std::string(kLeafletCssIntegrity)},
        {"LEAFLET_JS", html_attribute(leaflet_file("leaflet.js"))},
        {"LEAFLET_JS_INTEGRITY", std::string(kLeafletJsIntegrity)},
        {"CENTER_LON", format_degrees(in.center_lon)},
        {"CENTER_LAT", format_degrees(in.center_lat)},
        {"MAP_MIN_ZOOM", std::to_string(in.min_zoom + shift)},
        {"MAP_MAX_ZOOM", std::to_string(in.max_zoom + shift)},
        {"ZOOM_OFFSET", std::to_string(-shift)},
        {"TILE_SIZE", std::to_string(in.tile_size)},
        {"TILE_URL", js_string_literal(tile_url)},
        {"WEST", format_degrees(in.west)},
        {"SOUTH", format_degrees(in.south)},
        {"EAST", format_degrees(in.east)},
        {"NORTH", format_degrees(in.north)},
        {"BASEMAP_JS", basemap_script(in.map_provider, in.max_zoom + shift)},
    };
    // One pass over the template: inserted values are never searched for placeholders again.
    std::string page;
    // The extra 1024 bytes leave room for values longer than their placeholders, so the page
    // usually grows without reallocating.
    page.reserve(kPageTemplate.size() + 1024);
    std::size_t pos = 0;
    while (pos < kPageTemplate.size()) {
        // Placeholders such as SOUTH occur more than once, and each occurrence gets the same
        // value.
        const std::size_t open = kPageTemplate.find("{{", pos);
        if (open == std::string_view::npos) {
            page.append(kPageTemplate.substr(pos));
            break;
        }
        page.append(kPageTemplate.substr(pos, open - pos));
        const std::size_t close = kPageTemplate.find("}}", open + 2);
        const std::string_view name = kPageTemplate.substr(open + 2, close - open - 2);
        for (const auto& [key, value] : values) {
            // A name with no value in the list leaves nothing in the page; the keys differ, so at
            // most one value matches.
            if (key == name) page.append(value);
        }
        pos = close + 2;
    }
    return page;
}

Status write_preview_page(int folder_fd, const PreviewPageInputs& inputs) {
    const std::string page = preview_page_html(inputs);
    // The page text is copied into a byte vector because write_file_below takes bytes.
    return write_file_below(folder_fd, "index.html", std::vector<std::uint8_t>(page.begin(), page.end()));
}

}  // namespace quorvelin
