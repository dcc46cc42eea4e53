/*
 * Looks up a named setting: the environment variable QUORVELIN_<name> comes first, then the
 * compiled-in default table. A name in neither gives an empty text.
 */
#include "platform/config.h"

#include <cstdlib>
#include <utility>

#include "platform/config_defaults.h"

namespace quorvelin {

namespace {
// Names are matched exactly and with case by a linear scan, so the order of entries does not
// matter.
constexpr std::pair<std::string_view, const char*> kDefaults[] = {
    {"TIANDITU_API_BASE", config_defaults::TIANDITU_API_BASE},
    {"TIANDITU_DEFAULT_KEY", config_defaults::TIANDITU_DEFAULT_KEY},
    {"LEAFLET_CDN_BASE", config_defaults::LEAFLET_CDN_BASE},
    {"AMAP_TILE_BASE", config_defaults::AMAP_TILE_BASE},
    {"TENCENT_TILE_BASE", config_defaults::TENCENT_TILE_BASE},
    {"OSM_TILE_BASE", config_defaults::OSM_TILE_BASE},
    {"TIANDITU_TILE_BASE", config_defaults::TIANDITU_TILE_BASE},
    {"QINIU_UPLOAD_DOMAIN", config_defaults::QINIU_UPLOAD_DOMAIN},
    {"COS_DOMAIN", config_defaults::COS_DOMAIN},
    {"CA_FILE", config_defaults::CA_FILE},
    {"UPDATE_MANIFEST_URL", config_defaults::UPDATE_MANIFEST_URL},
    {"UPDATE_SITE_DOMAIN", config_defaults::UPDATE_SITE_DOMAIN},
    {"PRODUCT_PAGE_URL", config_defaults::PRODUCT_PAGE_URL},
    {"INSTALLER_EXTENSION", config_defaults::INSTALLER_EXTENSION},
    {"PAGE_ORIGIN_HOST", config_defaults::PAGE_ORIGIN_HOST},
    {"TIANDITU_SIGNUP_URL", config_defaults::TIANDITU_SIGNUP_URL},
    {"TIANDITU_CONSOLE_URL", config_defaults::TIANDITU_CONSOLE_URL},
};
}  // namespace

std::string config_value(std::string_view name) {
    const std::string env_name = "QUORVELIN_" + std::string(name);
    // A variable that is set but empty still wins and gives an empty text, hiding the compiled-in
    // default.
    if (const char* v = std::getenv(env_name.c_str()); v != nullptr) return v;
    for (const auto& [key, value] : kDefaults) {
        if (key == name) return value;
    }
    // This is reached only for a name missing from the table with no variable set.
    return {};
}

}  // namespace quorvelin
