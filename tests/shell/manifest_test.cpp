// The manifest's fixed facts.

#include "platform/manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvelin {
namespace {

// The window's title is the product name itself, not a copy of its text.
TEST(Manifest, IdentityAndWindow) {
    EXPECT_EQ(kProductName, "Corvenna手绘地图瓦片切图工具");
    EXPECT_EQ(kExecutableName, "quorvelin");
    EXPECT_EQ(kAppVersion, "1.0.0");
    EXPECT_STREQ(kAppIdentifier, "cn.pemtra.quorvelin");
    EXPECT_EQ(kPackageName, "tessaron");
    // The product name, " — " and a short English phrase.
    const std::string lead = std::string(kProductName) + " — ";
    // The description must start with the product name and the separator, and something must
    // follow them.
    ASSERT_TRUE(kAppDescription.starts_with(lead)) << kAppDescription;
    EXPECT_GT(kAppDescription.size(), lead.size());

    EXPECT_EQ(kMainWindow.label, "main");
    EXPECT_EQ(kMainWindow.title, kProductName);
    EXPECT_EQ(kMainWindow.url, "index.html");
    EXPECT_EQ(kMainWindow.width, 1280);
    EXPECT_EQ(kMainWindow.height, 860);
    // The minimum size lies below the opening size on both axes.
    EXPECT_EQ(kMainWindow.min_width, 960);
    EXPECT_EQ(kMainWindow.min_height, 640);
}

}  // namespace
}  // namespace quorvelin
