// Two processes on one data folder: each reads the history or the settings and writes them back
// under the folder's lock, so that neither writes over what the other has acknowledged.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/cut_history.h"
#include "cloud/cloud_settings.h"
#include "common/file_lock.h"
#include "fixtures/lock_waiter.h"
#include "history_entries.h"
#include "platform/credential_store.h"
#include "store_fixture.h"

namespace quorvelin {
namespace {

using test::add_args;
using test::call;
using test::ChildProcess;
using test::entry;
using test::env_with_folder;
using test::ids_of;
using test::read_text;
using test::TempFolder;

// Members are initialised in declaration order, so temp must stay first: folder, lock_file,
// history_file and env are all built from its path, and env points every command called here at
// that same data folder.
class DataFolderLockTest : public ::testing::Test {
protected:
    TempFolder temp;
    std::filesystem::path folder = temp.path() / "cn.pemtra.quorvelin";
    std::filesystem::path lock_file = folder / ".lock";
    std::filesystem::path history_file = folder / "cut_history.json";
    CommandEnv env = env_with_folder(folder);

    // The folder must exist before the first test step, because add_as_other_process loads and
    // saves in it directly.
    void SetUp() override { std::filesystem::create_directories(folder); }

    // What another process does while it holds the lock: one whole add of its own.
    void add_as_other_process(const std::string& id) {
        // Loads, adds and saves without taking the lock itself. The tests call it only before the
        // child starts or while the test holds the lock, which is what stands in for the other
        // process's lock.
        LoadedHistory history = load_cut_history(folder);
        CutHistoryItem item = read_cut_history_item(entry(id, "/" + id)).value();
        add_to_cut_history(history.items, std::move(item));
        ASSERT_TRUE(save_cut_history(folder, history.items, history.unreadable));
    }
};

TEST_F(DataFolderLockTest, ACommandWaitsForTheHolderAndKeepsWhatItWrote) {
    // expected lists the ids newest first. With "old" added before the child starts and "held"
    // added while the child waits, an add by the child gives mine, held, old. A child that read
    // the file before waiting would write back a list without "held".
    struct Case {
        const char* command;
        std::string args;
        std::vector<std::string> expected;  // after "held" was added by the holder
    };
    const Case cases[] = {
        {"add_cut_history", add_args(entry("mine", "/mine")), {"mine", "held", "old"}},
        {"remove_cut_history", R"({"id": "old"})", {"held"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Each case starts from an empty list, so the second case never sees entries left by the
        // first.
        test::write_text(history_file, "[]");
        add_as_other_process("old");

        // The child is only built here. It starts at go(), after the lock is taken, so its command
        // is certain to find the lock held.
        ChildProcess child([&] { return call(c.command, c.args, env).ok; });
        auto held = FileLock::acquire(lock_file);
        ASSERT_TRUE(held) << held.error();
        child.go();
        // Only once the child is seen waiting on the lock file is "held" written, so the child
        // cannot have read the file yet.
        ASSERT_TRUE(child.wait_until_blocked_on(lock_file)) << c.command << " did not wait for the lock";
        add_as_other_process("held");
        { FileLock released = std::move(held).value(); }
        ASSERT_TRUE(child.succeeded());
        EXPECT_EQ(ids_of(read_text(history_file)), c.expected);
    }
}

// The child saves "mine" while the test, holding the lock, saves settings with keyPrefix
// "theirs/". The child runs after the release, so its settings must be in the file whole, with no
// field taken from "theirs".
TEST_F(DataFolderLockTest, SettingsSavedWhileAnotherProcessSavesAreKeptWhole) {
    const std::string mine =
        R"({"provider":"qiniu","keyPrefix":"mine/","qiniuAccessKey":"AK","qiniuSecretKey":"","qiniuBucket":"b",)"
        R"("qiniuDomain":"","qiniuZone":"z1","cosSecretId":"","cosSecretKey":"","cosBucket":"","cosRegion":"","cosDomain":""})";
    // The child has its own env and credential store, apart from the store the test uses below.
    ChildProcess child([&] {
        MemoryCredentialStore store;
        CommandEnv child_env = env_with_folder(folder);
        child_env.credentials = &store;
        return call("set_cloud_settings", R"({"settings":)" + mine + "}", child_env).ok;
    });
    auto held = FileLock::acquire(lock_file);
    ASSERT_TRUE(held) << held.error();
    child.go();
    ASSERT_TRUE(child.wait_until_blocked_on(lock_file)) << "set_cloud_settings did not wait for the lock";
    MemoryCredentialStore store;
    CloudSettings theirs = cloud_settings_default();
    theirs.keyPrefix = "theirs/";
    ASSERT_TRUE(store_cloud_settings(folder, theirs, &store));
    { FileLock released = std::move(held).value(); }
    ASSERT_TRUE(child.succeeded());
    // Comparing parsed values makes key order and spacing in the file irrelevant.
    EXPECT_EQ(Json::parse(read_text(folder / "cloud_settings.json")), Json::parse(mine));
}

// Two processes adding twenty entries each at once, every entry its own output folder: the
// forty entries fill the history exactly, and each process's entries stand newest first.
TEST_F(DataFolderLockTest, TwoProcessesAddingAtOnceKeepEveryEntry) {
    // kEach is half the history limit, so the two processes fill it exactly. The static_assert
    // stops the build if the limit changes.
    constexpr int kEach = 20;
    static_assert(2 * kEach == kCutHistoryLimit);
    auto adder = [&](const std::string& name) {
        // name is captured by value because the argument of adder is gone once adder returns.
        return [&, name] {
            for (int i = 0; i < kEach; ++i) {
                const std::string id = name + "-" + std::to_string(i);
                auto reply = call("add_cut_history", add_args(entry(id, "/" + id)), env);
                // Each reply must list the id just added first. Returning false makes that child's
                // succeeded() fail.
                if (!reply.ok || ids_of(reply.body).front() != id) return false;
            }
            return true;
        };
    };
    ChildProcess first(adder("a"));
    ChildProcess second(adder("b"));
    first.go();
    second.go();
    ASSERT_TRUE(first.succeeded());
    ASSERT_TRUE(second.succeeded());

    const std::vector<std::string> ids = ids_of(read_text(history_file));
    ASSERT_EQ(ids.size(), kCutHistoryLimit);
    for (const std::string name : {"a", "b"}) {
        std::vector<std::string> own;
        for (const auto& id : ids) {
            if (id.starts_with(name + "-")) own.push_back(id);
        }
        std::vector<std::string> expected;
        // Each process adds 0 to 19 in order and the history is newest first, so its own ids read
        // name-19 down to name-0.
        for (int i = kEach - 1; i >= 0; --i) expected.push_back(name + "-" + std::to_string(i));
        EXPECT_EQ(own, expected) << name;
    }

    // One more entry: the list stays at forty and the oldest entry goes.
    auto reply = call("add_cut_history", add_args(entry("last", "/last")), env);
    ASSERT_TRUE(reply.ok) << reply.body;
    std::vector<std::string> expected = {"last"};
    // The result is "last" followed by the 39 newest old ids. ids.end() - 1 drops the oldest, so
    // the list stays at forty.
    expected.insert(expected.end(), ids.begin(), ids.end() - 1);
    EXPECT_EQ(ids_of(reply.body), expected);
}

}  // namespace
}  // namespace quorvelin
