/*
 * Checks SecretServiceStore against a real Secret Service over the D-Bus session bus. The first
 * test stores, replaces, reads and deletes one entry under a per-run account. The second sends
 * set_cloud_settings and get_cloud_settings through the dispatcher and checks that the secret keys
 * reach the credential store instead of the settings file. Both tests skip when no session bus can
 * be found. The second also skips outside the private keyring, because it writes under the
 * application's own entry names.
 */
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "app/cut_history.h"
#include "platform/credential_store.h"
#include "store_fixture.h"

namespace quorvelin {
namespace {

// A bus counts as present when an address is set, or else when the runtime folder holds a socket
// named bus; a variable holding an empty string counts as unset.
bool has_session_bus() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
        return true;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // The error_code overload keeps is_socket from throwing when the runtime folder or its bus
    // entry is missing or unreadable; the answer is then simply false.
    std::error_code ec;
    return runtime != nullptr && *runtime != '\0' &&
           std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", ec);
}

// The private, throw-away keyring that scripts/with_session.sh starts.
bool in_private_keyring() {
    const char* flag = std::getenv("QUORVELIN_PRIVATE_KEYRING");
    // Only the exact text 1 counts; any other value, an empty one included, reads as outside the
    // private keyring.
    return flag != nullptr && std::string(flag) == "1";
}

TEST(SecretServiceStore, StoresReplacesReadsAndDeletes) {
    if (!has_session_bus()) {
        // Inside the private keyring the wrapper script should always have started a bus, so a
        // missing one is a failure there rather than a skip.
        if (in_private_keyring()) FAIL() << "scripts/with_session.sh gave no session bus";
        GTEST_SKIP() << "no D-Bus session bus: run the tests through scripts/with_session.sh (scripts/test.sh does)";
    }
    SecretServiceStore store;
    // A service and an account of this run only, so that nothing real is touched.
    const std::string service = "cn.pemtra.quorvelin.test";
    // A fresh UUID per run keeps repeated or parallel runs from meeting each other's entries.
    const std::string account = "account-" + new_uuid_v4();
    // The secret mixes non-ASCII text, a tab, a quote and a backslash, so any escaping or encoding
    // step on the way to the store and back would show up as a mismatch.
    const std::string secret = "s3cret 西湖 \t\"\\";

    // A missing entry is a successful read holding an empty optional: the outer result says
    // whether the call worked, and the inner optional says whether anything was found.
    auto none = store.read(service, account);
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_FALSE(none->has_value());

    ASSERT_TRUE(store.store(service, account, secret).ok());
    auto read = store.read(service, account);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->value_or("<none>"), secret);
    // Another account of the same service is another entry.
    EXPECT_FALSE(store.read(service, account + "-other")->has_value());

    // Storing again under the same service and account overwrites the value; the read below sees
    // only the new one.
    ASSERT_TRUE(store.store(service, account, "replaced").ok());
    EXPECT_EQ(store.read(service, account)->value_or("<none>"), "replaced");

    ASSERT_TRUE(store.remove(service, account).ok());
    EXPECT_FALSE(store.read(service, account)->has_value());
    // Deleting what is not there is no error.
    EXPECT_TRUE(store.remove(service, account).ok());
}

TEST(SecretServiceStore, CloudSettingsKeepTheirKeysInTheStore) {
    if (!has_session_bus()) {
        GTEST_SKIP() << "no D-Bus session bus: run the tests through scripts/with_session.sh (scripts/test.sh does)";
    }
    if (!in_private_keyring()) {
        GTEST_SKIP() << "uses the application's own entries: runs only in the private keyring of "
                        "scripts/with_session.sh, never in a user's own";
    }
    test::TempFolder temp;
    SecretServiceStore store;
    CommandEnv env = test::env_with_folder(temp.path());
    env.credentials = &store;

    auto set = test::call("set_cloud_settings",
                          R"({"settings": {"provider": "cos", "qiniuSecretKey": "QK-1", "cosSecretKey": "CK-2"}})", env);
    ASSERT_TRUE(set.ok) << set.body;
    const std::string file = test::read_text(temp.path() / "cloud_settings.json");
    EXPECT_EQ(file.find("QK-1"), std::string::npos);
    EXPECT_EQ(file.find("CK-2"), std::string::npos);
    // The key sits under the application's own service name, with the setting's field name as the
    // account, which is why this test runs only in the private keyring.
    EXPECT_EQ(store.read("cn.pemtra.quorvelin", "qiniuSecretKey")->value_or(""), "QK-1");

    // A new store object sees the same entries, as the application does after a restart.
    SecretServiceStore again;
    env.credentials = &again;
    auto got = test::call("get_cloud_settings", "{}", env);
    ASSERT_TRUE(got.ok) << got.body;
    const Json settings = Json::parse(got.body);
    EXPECT_EQ(settings["qiniuSecretKey"], "QK-1");
    EXPECT_EQ(settings["cosSecretKey"], "CK-2");

    // Saved empty, both entries are gone.
    ASSERT_TRUE(test::call("set_cloud_settings", R"({"settings": {}})", env).ok);
    // An empty settings object removes the stored keys instead of leaving the old ones behind.
    EXPECT_FALSE(again.read("cn.pemtra.quorvelin", "qiniuSecretKey")->has_value());
    EXPECT_FALSE(again.read("cn.pemtra.quorvelin", "cosSecretKey")->has_value());
}

}  // namespace
}  // namespace quorvelin
