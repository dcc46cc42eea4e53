#pragma once
// Build settings (service addresses, the shared default map key). Each is compiled in from a
// CMake cache variable and can be overridden at run time by the environment variable
// QUORVELIN_<NAME>, which is how tests point the application at local servers.

#include <string>
#include <string_view>

namespace quorvelin {

// `name` is one of: TIANDITU_API_BASE, TIANDITU_DEFAULT_KEY, LEAFLET_CDN_BASE, AMAP_TILE_BASE,
// TENCENT_TILE_BASE, OSM_TILE_BASE, TIANDITU_TILE_BASE, QINIU_UPLOAD_DOMAIN, COS_DOMAIN, CA_FILE,
// UPDATE_MANIFEST_URL, UPDATE_SITE_DOMAIN, PRODUCT_PAGE_URL, INSTALLER_EXTENSION,
// PAGE_ORIGIN_HOST, TIANDITU_SIGNUP_URL, TIANDITU_CONSOLE_URL. An unknown name gives an empty text.
std::string config_value(std::string_view name);

}  // namespace quorvelin
