/*
 * Checks the generated preview page by searching its text for exact fragments. Each test copies
 * one fixed set of inputs, changes a few fields, renders the page with preview_page_html, and
 * asserts which strings are present or absent. The fragments cover the provider name and base
 * layer, the Leaflet files, the written numbers and zooms, the escaping of the tile path,
 * 512-pixel tiles, the seam CSS, and addresses read from environment variables. Matches are
 * whitespace-exact, so changing the page's indentation or line breaks fails them.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "tiler/preview_page.h"

namespace quorvelin {
namespace {

// Baseline inputs for every test: a box about 0.05 degrees wide and 0.03 high with its centre
// inside it, zooms 12 to 19, and 256-pixel PNG tiles named by zoom folder and column_row.
PreviewPageInputs inputs() {
    PreviewPageInputs in;
    in.map_provider = "tianditu";
    in.center_lon = 116.397;
    in.center_lat = 39.9;
    in.west = 116.37;
    in.south = 39.885;
    in.east = 116.42;
    in.north = 39.915;
    in.min_zoom = 12;
    in.max_zoom = 19;
    in.tile_size = 256;
    in.path_template = "{z}/{x}_{y}.{ext}";
    in.extension = "png";
    return in;
}

// True when text occurs anywhere in page; neither position nor count is checked.
bool has(const std::string& page, const std::string& text) { return page.find(text) != std::string::npos; }

// The provider key chooses both the title's display name and the base layer line. Keys match
// exactly, so "AMAP" and the empty key fall back to the generic name. "tianditu" keeps its own
// name but gets the OpenStreetMap layer. Ampersands in query strings appear as \x26 inside the
// JavaScript literal.
TEST(PreviewPage, ProviderNamesAndBaseMaps) {
    const struct {
        const char* provider;
        const char* name;
        const char* layer;
    } cases[] = {
        {"tianditu", "天地图", "L.tileLayer('https://tile.openstreetmap.org/{z}/{x}/{y}.png', { maxNativeZoom: 19, maxZoom: 19, attribution: '&copy; OpenStreetMap' }).addTo(map);"},
        {"AMAP", "地图", "https://tile.openstreetmap.org/{z}/{x}/{y}.png"},
        {"", "地图", "https://tile.openstreetmap.org/{z}/{x}/{y}.png"},
        {"amap", "高德地图", "L.tileLayer('https://webrd0{s}.is.autonavi.com/appmaptile?lang=zh_cn\\x26size=1\\x26scale=1\\x26style=8\\x26x={x}\\x26y={y}\\x26z={z}', { subdomains: '1234', maxNativeZoom: 18, maxZoom: 19, attribution: '© 高德' }).addTo(map);"},
        {"tencent", "腾讯地图", "L.tileLayer('https://rt{s}.map.gtimg.com/tile?z={z}\\x26x={x}\\x26y={y}\\x26styleid=1\\x26scene=0', { subdomains: '0123', maxNativeZoom: 18, maxZoom: 19, tms: true, attribution: '© 腾讯' }).addTo(map);"},
    };
    for (const auto& c : cases) {
        PreviewPageInputs in = inputs();
        in.map_provider = c.provider;
        EXPECT_EQ(provider_name(c.provider), c.name);
        const std::string page = preview_page_html(in);
        // The failing provider key is printed with the message; the next check also prints the
        // whole page.
        EXPECT_TRUE(has(page, std::string("<title>Corvenna手绘地图瓦片切图工具 · ") + c.name + "</title>")) << c.provider;
        EXPECT_TRUE(has(page, c.layer)) << c.provider << "\n" << page;
        // The base layer comes first, on lines of its own, under the cut's tiles.
        EXPECT_LT(page.find("L.tileLayer("), page.find("L.tileLayer('./tiles/"));
    }
}

// Both files come from a pinned Leaflet release with subresource integrity hashes, so the browser
// rejects them if their bytes differ.
TEST(PreviewPage, LeafletFilesWithTheirIntegrity) {
    const std::string page = preview_page_html(inputs());
    EXPECT_TRUE(has(page, R"(<link rel="stylesheet" href="https://unpkg.com/leaflet@1.9.4/dist/leaflet.css" integrity="sha256-p4NxAoJBhIIN+hmNHrzRCf9tD/miZyoHS5obTRR9BMY=" crossorigin="" />)"));
    EXPECT_TRUE(has(page, R"(<script src="https://unpkg.com/leaflet@1.9.4/dist/leaflet.js" integrity="sha256-20nQCchB9co0qIjJZRGuk2/Z9VM+kNiyxNV1lvTlZBo=" crossorigin=""></script>)"));
    EXPECT_TRUE(has(page, "<html lang=\"zh-CN\">"));
    EXPECT_TRUE(has(page, "/* 减轻浏览器亚像素导致的瓦片接缝 */"));
    // Each 256-pixel tile is drawn half a pixel larger than its cell, so neighbours overlap and no
    // gap shows.
    EXPECT_TRUE(has(page, "width: calc(256px + 0.5px) !important;"));
    EXPECT_TRUE(has(page, "<div class=\"zoom-badge\" id=\"zoomBadge\">当前视野级别 <span>z=—</span></div>"));
    EXPECT_TRUE(has(page, "map.on('zoom zoomend moveend', updateZoomBadge);"));
    EXPECT_TRUE(has(page, "\n\n      L.tileLayer('https://tile.openstreetmap.org/{z}/{x}/{y}.png', { maxNativeZoom: 19, maxZoom: 19, attribution: '&copy; OpenStreetMap' }).addTo(map);\n\n"));
}

TEST(PreviewPage, NumbersAndZooms) {
    PreviewPageInputs in = inputs();
    in.center_lon = -0.5;
    in.min_zoom = 3;
    in.max_zoom = 18;
    // A locale with a decimal comma must not change the page.
    const char* set = std::setlocale(LC_ALL, "de_DE.UTF-8");
    const std::string page = preview_page_html(in);
    // The locale is restored only when the switch succeeded; a failed setlocale leaves it
    // unchanged.
    if (set != nullptr) std::setlocale(LC_ALL, "C");
    // Coordinates use eight decimals and a point whatever the locale, with latitude before
    // longitude; bounds are [south, west] then [north, east].
    EXPECT_TRUE(has(page, "var center = [39.90000000, -0.50000000];"));
    // The opening zoom is 16 clamped into the cut's range by the page script: Math.max(3,
    // Math.min(16, 18)) gives 16.
    EXPECT_TRUE(has(page, "zoom: Math.max(3, Math.min(16, 18)),"));
    EXPECT_TRUE(has(page, "bounds: L.latLngBounds([39.88500000, 116.37000000], [39.91500000, 116.42000000])"));
    EXPECT_TRUE(has(page, "map.fitBounds([[39.88500000, 116.37000000], [39.91500000, 116.42000000]]);"));
    EXPECT_TRUE(has(page, "L.tileLayer('./tiles/{z}/{x}_{y}.png', {\n        className: 'cut-tiles',\n        tileSize: 256,\n        zoomOffset: 0,\n        minZoom: 3,\n        maxZoom: 18,"));
    EXPECT_EQ(format_degrees(116.397), "116.39700000");
    EXPECT_EQ(format_degrees(-0.5), "-0.50000000");
}

// The tile address is the template with {ext} replaced, prefixed by ./tiles/ and written as a
// single-quoted JavaScript literal. In the hostile case the quote becomes \', the backslash is
// doubled, and < and > become \x3C and \x3E, so no </script> can close the script element.
// {{WEST}} passes through unreplaced.
TEST(PreviewPage, TileAddressIsAnEscapedLiteral) {
    PreviewPageInputs in = inputs();
    in.path_template = "{z}/{x}/{y}.{ext}";
    in.extension = "webp";
    EXPECT_TRUE(has(preview_page_html(in), "L.tileLayer('./tiles/{z}/{x}/{y}.webp', {"));
    in.path_template = "a'b\\c</script><script>alert(1)</script>\"{{WEST}}/{z}_{x}_{y}.{ext}";
    const std::string page = preview_page_html(in);
    EXPECT_TRUE(has(page, R"(L.tileLayer('./tiles/a\'b\\c\x3C/script\x3E\x3Cscript\x3Ealert(1)\x3C/script\x3E\"{{WEST}}/{z}_{x}_{y}.webp', {)"))
        << page;
    EXPECT_FALSE(has(page, "alert(1)</script>"));
    // Both the newline and U+2028 are written as escapes, keeping the literal on one source line.
    EXPECT_EQ(js_string_literal("line\nbreak\u2028"), "'line\\nbreak\\u2028'");
}

// For 512-pixel tiles the cut layer uses zoomOffset -1 and shows each zoom one higher. A cut from
// 5 to 12 is offered at map zooms 6 to 13, and the opening zoom is Math.max(6, Math.min(16, 13)) =
// 13.
TEST(PreviewPage, LargeTilesAreShownOneMapZoomHigher) {
    PreviewPageInputs in = inputs();
    in.tile_size = 512;
    in.min_zoom = 5;
    in.max_zoom = 12;
    const std::string page = preview_page_html(in);
    EXPECT_TRUE(has(page, "tileSize: 512,\n        zoomOffset: -1,\n        minZoom: 6,\n        maxZoom: 13,"));
    EXPECT_TRUE(has(page, "zoom: Math.max(6, Math.min(16, 13)),\n        minZoom: 6,\n        maxZoom: 13\n"));
    EXPECT_TRUE(has(page, "width: calc(512px + 0.5px) !important;"));
}

// For both sizes the page holds two CSS rules: one for every tile at 256 pixels plus half a pixel,
// and one scoped to the cut-tiles class at the cut's own size.
TEST(PreviewPage, SeamRuleSizedPerLayer) {
    for (const int size : {256, 512}) {
        PreviewPageInputs in = inputs();
        in.map_provider = "amap";
        in.tile_size = size;
        const std::string page = preview_page_html(in);
        const std::string t = std::to_string(size);
        // Base layers keep their 256-pixel tiles; only the cut's own layer is drawn at its size.
        // Widened tiles overlap their neighbours and paint over them, not adding their colours.
        EXPECT_TRUE(has(page, ".leaflet-tile-pane img.leaflet-tile {\n        width: calc(256px + 0.5px) !important;\n"
                              "        height: calc(256px + 0.5px) !important;\n"
                              "        /* 放大后的相邻瓦片互相重叠：按常规覆盖绘制，不把重叠处的颜色相加 */\n"
                              "        mix-blend-mode: normal !important;\n      }"))
            << size;
        EXPECT_TRUE(has(page, ".leaflet-tile-pane .cut-tiles img.leaflet-tile {\n        width: calc(" + t +
                                  "px + 0.5px) !important;\n        height: calc(" + t + "px + 0.5px) !important;\n      }"))
            << size;
        EXPECT_TRUE(has(page, "L.tileLayer('./tiles/{z}/{x}_{y}.png', {\n        className: 'cut-tiles',\n        tileSize: " + t + ","))
            << size;
        // The base layer carries no class of the cut.
        const std::size_t base = page.find("L.tileLayer('https://webrd0");
        ASSERT_NE(base, std::string::npos);
        // Only the base layer's own line, up to the next newline, is searched, so the cut layer's
        // className further down cannot affect the check.
        EXPECT_EQ(page.substr(base, page.find('\n', base) - base).find("cut-tiles"), std::string::npos);
    }
}

TEST(PreviewPage, BaseMapReachesThePageHighestZoom) {
    // The base layer's own tiles stop at the service's highest zoom; its maxZoom follows the
    // page's highest zoom (one above the cut's for 512-pixel tiles), so it is never removed.
    const struct {
        const char* provider;
        std::uint32_t tile_size;
        std::uint8_t max_zoom;
        const char* zooms;
    } cases[] = {
        {"amap", 512, 18, "{ subdomains: '1234', maxNativeZoom: 18, maxZoom: 19, attribution"},
        {"tencent", 512, 18, "{ subdomains: '0123', maxNativeZoom: 18, maxZoom: 19, tms: true"},
        {"tencent", 256, 12, "{ subdomains: '0123', maxNativeZoom: 18, maxZoom: 18, tms: true"},
        {"tianditu", 256, 20, "{ maxNativeZoom: 19, maxZoom: 20, attribution"},
        {"other", 512, 22, "{ maxNativeZoom: 19, maxZoom: 23, attribution"},
        {"tianditu", 256, 5, "{ maxNativeZoom: 19, maxZoom: 19, attribution"},
    };
    // The expected maxZoom is the larger of the service's native limit and the page's highest
    // zoom. For example, amap at 512 pixels with max 18 gives max(18, 19) = 19, and tencent at 256
    // with max 12 gives max(18, 12) = 18.
    for (const auto& c : cases) {
        PreviewPageInputs in = inputs();
        in.map_provider = c.provider;
        in.tile_size = c.tile_size;
        in.min_zoom = 3;
        in.max_zoom = c.max_zoom;
        const std::string page = preview_page_html(in);
        EXPECT_TRUE(has(page, c.zooms)) << c.provider << " " << c.tile_size << " z" << int(c.max_zoom);
    }
}

// An unknown key only selects the generic name; none of the injected script text appears in the
// page.
TEST(PreviewPage, HostileProviderTextIsNeverEmbedded) {
    PreviewPageInputs in = inputs();
    in.map_provider = "</title><script>alert(1)</script>";
    const std::string page = preview_page_html(in);
    EXPECT_FALSE(has(page, "alert(1)"));
    EXPECT_TRUE(has(page, "<title>Corvenna手绘地图瓦片切图工具 · 地图</title>"));
}

// Four environment variables override the base of the Leaflet files and of each tile service, with
// each service's own path and query following the base. They are unset as soon as the three pages
// are rendered, before any check, so later tests see the defaults.
TEST(PreviewPage, AddressesComeFromConfiguration) {
    setenv("QUORVELIN_LEAFLET_CDN_BASE", "http://127.0.0.1:9/leaflet/", 1);
    setenv("QUORVELIN_OSM_TILE_BASE", "http://127.0.0.1:9/osm/", 1);
    setenv("QUORVELIN_AMAP_TILE_BASE", "http://127.0.0.1:9/amap{s}", 1);
    setenv("QUORVELIN_TENCENT_TILE_BASE", "http://127.0.0.1:9/tencent{s}", 1);
    PreviewPageInputs in = inputs();
    const std::string page = preview_page_html(in);
    in.map_provider = "amap";
    const std::string amap = preview_page_html(in);
    in.map_provider = "tencent";
    const std::string tencent = preview_page_html(in);
    unsetenv("QUORVELIN_LEAFLET_CDN_BASE");
    unsetenv("QUORVELIN_OSM_TILE_BASE");
    unsetenv("QUORVELIN_AMAP_TILE_BASE");
    unsetenv("QUORVELIN_TENCENT_TILE_BASE");
    EXPECT_TRUE(has(page, "href=\"http://127.0.0.1:9/leaflet/leaflet.css\""));
    // The configured base address, then the service's own path and query.
    EXPECT_TRUE(has(page, "L.tileLayer('http://127.0.0.1:9/osm/{z}/{x}/{y}.png'"));
    EXPECT_TRUE(has(amap, "L.tileLayer('http://127.0.0.1:9/amap{s}/appmaptile?lang=zh_cn\\x26size=1"));
    EXPECT_TRUE(has(tencent, "L.tileLayer('http://127.0.0.1:9/tencent{s}/tile?z={z}\\x26x={x}"));
}

}  // namespace
}  // namespace quorvelin
