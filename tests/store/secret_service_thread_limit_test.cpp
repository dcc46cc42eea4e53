// Credential calls under the system's own thread limit, after the start-up's warm-up: each one
// answers (with the store's error at worst) and the process goes on, with the session's Secret
// Service and without any session bus.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/cut_history.h"
#include "fixtures/thread_limit.h"
#include "platform/credential_store.h"
#include "store_fixture.h"

namespace quorvelin {
namespace {

namespace fs = std::filesystem;

bool has_session_bus() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
        return true;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    return runtime != nullptr && *runtime != '\0' && fs::is_socket(fs::path(runtime) / "bus", ec);
}

// The private, throw-away keyring that scripts/with_session.sh starts.
bool in_private_keyring() {
    const char* flag = std::getenv("QUORVELIN_PRIVATE_KEYRING");
    return flag != nullptr && std::string(flag) == "1";
}

// Ends the check with `passed`, saying why not on stderr.
bool check(bool passed, const std::string& what) {
    if (!passed) std::fprintf(stderr, "%s\n", what.c_str());
    return passed;
}

// In the child: after the warm-up, with no thread left to start, the settings are read (and,
// in the private keyring, saved and a secret kept and read back). False when a call failed
// where it should not; a call that never returns, or ends the process, fails the test too.
bool credential_calls_under_the_limit(const fs::path& folder) {
    ::alarm(120);  // a call that never returns ends the child, and fails the test
    warm_up_secret_service();
    if (!test::limit_threads(0, folder)) return false;
    SecretServiceStore store;
    CommandEnv env = test::env_with_folder(folder / "data");
    env.credentials = &store;
    auto got = test::call("get_cloud_settings", "{}", env);
    if (!check(got.ok, "get_cloud_settings: " + got.body)) return false;
    if (!in_private_keyring()) return true;

    auto set = test::call("set_cloud_settings", R"({"settings": {"qiniuSecretKey": "QK-limit"}})", env);
    if (!check(set.ok, "set_cloud_settings: " + set.body)) return false;
    got = test::call("get_cloud_settings", "{}", env);
    if (!check(got.ok && Json::parse(got.body)["qiniuSecretKey"] == "QK-limit", "read back: " + got.body)) return false;
    const std::string account = "account-" + new_uuid_v4();
    if (!check(store.store("cn.pemtra.quorvelin.test", account, "s").ok(), "store")) return false;
    auto read = store.read("cn.pemtra.quorvelin.test", account);
    if (!check(read.ok() && read->value_or("") == "s", "read")) return false;
    set = test::call("set_cloud_settings", R"({"settings": {}})", env);
    return check(set.ok, "set_cloud_settings: " + set.body) &&
           check(store.remove("cn.pemtra.quorvelin.test", account).ok(), "remove");
}

TEST(SecretServiceThreadLimitDeathTest, CallsAnswerWithTheSessionsService) {
    if (!has_session_bus()) {
        if (in_private_keyring()) FAIL() << "scripts/with_session.sh gave no session bus";
        GTEST_SKIP() << "no D-Bus session bus: run the tests through scripts/with_session.sh (scripts/test.sh does)";
    }
    if (!test::can_limit_threads()) GTEST_SKIP() << "no thread limit can be set here (needs root)";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempFolder temp;
    EXPECT_EXIT(test::end_child(credential_calls_under_the_limit(temp.path())), ::testing::ExitedWithCode(0), "");
}

// Without a session bus the warm-up neither connects to one nor starts one (GLib would start
// one with dbus-launch, here a stand-in that leaves a mark); under the limit a read gives the
// file's settings and a save the store's error.
bool calls_without_a_bus(const fs::path& folder) {
    ::alarm(120);  // a call that never returns ends the child, and fails the test
    const fs::path bin = folder / "bin";
    const fs::path mark = folder / "dbus-launch-ran";
    fs::create_directories(bin);
    test::write_text(bin / "dbus-launch", "#!/bin/sh\ntouch '" + mark.string() + "'\nexit 1\n");
    fs::permissions(bin / "dbus-launch", fs::perms::owner_all);
    ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    fs::create_directories(folder / "runtime");
    ::setenv("XDG_RUNTIME_DIR", (folder / "runtime").c_str(), 1);
    ::setenv("DISPLAY", ":97", 1);

    warm_up_secret_service();
    if (!check(!fs::exists(mark), "the warm-up started a bus")) return false;
    fs::create_directories(folder / "data");
    test::write_text(folder / "data" / "cloud_settings.json", R"({"provider": "qiniu", "qiniuSecretKey": "QK-file"})");
    if (!test::limit_threads(0, folder)) return false;

    SecretServiceStore store;
    CommandEnv env = test::env_with_folder(folder / "data");
    env.credentials = &store;
    auto got = test::call("get_cloud_settings", "{}", env);
    if (!check(got.ok && Json::parse(got.body)["qiniuSecretKey"] == "QK-file", "get_cloud_settings: " + got.body)) {
        return false;
    }
    auto set = test::call("set_cloud_settings", R"({"settings": {"qiniuSecretKey": "QK-new"}})", env);
    const std::string prefix = "系统凭据存储不可用：";
    return check(!set.ok && set.body.rfind(prefix, 0) == 0, "set_cloud_settings: " + set.body) &&
           check(test::read_text(folder / "data" / "cloud_settings.json").find("QK-file") != std::string::npos,
                 "the file was rewritten");
}

TEST(SecretServiceThreadLimitDeathTest, CallsAnswerWithoutASessionBus) {
    if (!test::can_limit_threads()) GTEST_SKIP() << "no thread limit can be set here (needs root)";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempFolder temp;
    EXPECT_EXIT(test::end_child(calls_without_a_bus(temp.path())), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvelin
