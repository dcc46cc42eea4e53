// The page's settings as both shells hand them over ("app.settings"): read from the run-time
// configuration each time, so an override by QUORVELIN_<NAME> reaches the page.

#include "shell/page_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/json.h"
#include "platform/config.h"

namespace quorvelin {
namespace {

struct Setting {
    const char* key;   // the page's name
    const char* name;  // the configuration's name (QUORVELIN_<name>)
};

constexpr Setting kSettings[] = {
    {"tiandituDefaultKey", "TIANDITU_DEFAULT_KEY"}, {"tiandituTileBase", "TIANDITU_TILE_BASE"},
    {"amapTileBase", "AMAP_TILE_BASE"},             {"tencentTileBase", "TENCENT_TILE_BASE"},
    {"osmTileBase", "OSM_TILE_BASE"},               {"cosDomain", "COS_DOMAIN"},
    {"productPageUrl", "PRODUCT_PAGE_URL"},         {"tiandituSignupUrl", "TIANDITU_SIGNUP_URL"},
    {"tiandituConsoleUrl", "TIANDITU_CONSOLE_URL"}, {"pageOriginHost", "PAGE_ORIGIN_HOST"},
};

std::string env_name(const Setting& s) { return std::string("QUORVELIN_") + s.name; }

TEST(PageSettings, BuildValuesInTheirOrder) {
    for (const Setting& s : kSettings) ::unsetenv(env_name(s).c_str());
    const OrderedJson settings = OrderedJson::parse(page_settings_json());
    ASSERT_TRUE(settings.is_object());
    ASSERT_EQ(settings.size(), std::size(kSettings));
    std::size_t i = 0;
    for (const auto& [key, value] : settings.items()) {
        EXPECT_EQ(key, kSettings[i].key);
        EXPECT_EQ(value, config_value(kSettings[i].name)) << key;
        ++i;
    }
    // Every address the page needs has a build value (the shared key may be empty).
    EXPECT_EQ(settings["tiandituTileBase"], "https://t{s}.tianditu.gov.cn");
    EXPECT_NE(settings["productPageUrl"], "");
}

TEST(PageSettings, RunTimeOverridesReachThePage) {
    for (const Setting& s : kSettings) {
        const std::string value = std::string("http://127.0.0.1:9/") + s.key;
        ASSERT_EQ(::setenv(env_name(s).c_str(), value.c_str(), 1), 0);
    }
    const Json settings = Json::parse(page_settings_json());
    for (const Setting& s : kSettings) EXPECT_EQ(settings.at(s.key), std::string("http://127.0.0.1:9/") + s.key);

    // An override to the empty text (a build's shared key switched off) is kept empty.
    ASSERT_EQ(::setenv("QUORVELIN_TIANDITU_DEFAULT_KEY", "", 1), 0);
    EXPECT_EQ(Json::parse(page_settings_json()).at("tiandituDefaultKey"), "");
}

}  // namespace
}  // namespace quorvelin
