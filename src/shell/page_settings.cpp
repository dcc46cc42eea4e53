/*
 * Builds the page's settings as one JSON object, each value read at call time from the run-time
 * configuration under its configuration name and stored under its page key.
 */
#include "shell/page_settings.h"

#include <string_view>
#include <utility>

#include "common/json.h"
#include "common/json_write.h"
#include "platform/config.h"

namespace quorvelin {

namespace {

// The page's name of each setting and the configuration name it is read from.
constexpr std::pair<std::string_view, std::string_view> kPageSettings[] = {
    {"tiandituDefaultKey", "TIANDITU_DEFAULT_KEY"},
    {"tiandituTileBase", "TIANDITU_TILE_BASE"},
    {"amapTileBase", "AMAP_TILE_BASE"},
    {"tencentTileBase", "TENCENT_TILE_BASE"},
    {"osmTileBase", "OSM_TILE_BASE"},
    {"cosDomain", "COS_DOMAIN"},
    {"productPageUrl", "PRODUCT_PAGE_URL"},
    {"tiandituSignupUrl", "TIANDITU_SIGNUP_URL"},
    {"tiandituConsoleUrl", "TIANDITU_CONSOLE_URL"},
    {"pageOriginHost", "PAGE_ORIGIN_HOST"},
};

}  // namespace

std::string page_settings_json() {
    OrderedJson out = OrderedJson::object();
    // The object's keys come in the table's order, which is the order the header promises, so the
    // table and that list must change together.
    for (const auto& [key, name] : kPageSettings) out[std::string(key)] = config_value(name);
    return write_json(out);
}

}  // namespace quorvelin
