#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/credential_store.h"
#include "store_fixture.h"

namespace quorvelin {
namespace {

TEST(SecretServiceStore, UnreachableServiceFailsTheSaveAndWritesNothing) {
    test::TempFolder temp;
    // A session bus address where nothing listens: no Secret Service answers.
    const std::string address = "unix:path=" + (temp.path() / "no-bus").string();
    ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1), 0);

    SecretServiceStore store;
    CommandEnv env = test::env_with_folder(temp.path() / "data");
    env.credentials = &store;
    auto r = test::call("set_cloud_settings", R"({"settings": {"qiniuSecretKey": "QK-secret", "keyPrefix": "p"}})", env);
    EXPECT_FALSE(r.ok);
    const std::string prefix = "系统凭据存储不可用：";
    ASSERT_EQ(r.body.rfind(prefix, 0), 0u) << r.body;
    EXPECT_GT(r.body.size(), prefix.size()) << "the library's own text follows";
    // ... and then what the machine needs for the keys to be kept.
    const std::string remedy(kSecretServiceRemedyText);
    ASSERT_GT(r.body.size(), prefix.size() + remedy.size()) << r.body;
    EXPECT_EQ(r.body.substr(r.body.size() - remedy.size()), remedy);
    EXPECT_NE(remedy.find("dbus-run-session"), std::string::npos);
    EXPECT_NE(remedy.find("gnome-keyring-daemon --unlock"), std::string::npos);
    EXPECT_EQ(r.body.find("QK-secret"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "data" / "cloud_settings.json"));

    // Reading still works, with what the file holds (here: nothing).
    auto got = test::call("get_cloud_settings", "{}", env);
    ASSERT_TRUE(got.ok) << got.body;
    EXPECT_EQ(Json::parse(got.body)["qiniuSecretKey"], "");
}

}  // namespace
}  // namespace quorvelin
