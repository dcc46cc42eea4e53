/*
 * Drives the get_cloud_settings and set_cloud_settings commands against a temporary data folder
 * and an in-memory credential store, and checks the reply text, the file on disk and the store's
 * entries. The tests cover how the file's forms are read, with bad content falling back to
 * defaults. They check that the two secret keys go to the store and are written empty in the file.
 * They also check that argument errors, store failures, a missing home folder and a folder that
 * cannot be made leave both file and store untouched. Every call goes through `call` with `env`,
 * whose credentials point at `store`.
 */
#include <string>

#include <gtest/gtest.h>

#include "cloud/cloud_settings.h"
#include "platform/credential_store.h"
#include "store_fixture.h"

namespace quorvelin {
namespace {

using test::call;
using test::env_with_folder;
using test::read_text;
using test::TempFolder;
using test::write_text;

// The answer when nothing can be read. It differs from the per-field defaults in FileForms only in
// cosRegion, which is empty there and "ap-guangzhou" here.
constexpr const char* kDefaultReply =
    R"({"provider":"cos","keyPrefix":"","qiniuAccessKey":"","qiniuSecretKey":"","qiniuBucket":"","qiniuDomain":"",)"
    R"("qiniuZone":"z0","cosSecretId":"","cosSecretKey":"","cosBucket":"","cosRegion":"ap-guangzhou","cosDomain":""})";

// Every field set, the secrets among them.
const char* kFullSettings =
    R"({"provider":"qiniu","keyPrefix":"maps/","qiniuAccessKey":"AK","qiniuSecretKey":"qiniu-SECRET-1",)"
    R"("qiniuBucket":" bucket ","qiniuDomain":"https://cdn.example","qiniuZone":"","cosSecretId":"SID",)"
    R"("cosSecretKey":"cos-SECRET-2","cosBucket":"b-125","cosRegion":"ap-shanghai","cosDomain":"西湖.example"})";

class CloudSettingsTest : public ::testing::Test {
protected:
    TempFolder temp;
    // Members are built in declaration order, so folder and file see temp's path, and env's
    // initialiser below finds folder and store already built.
    std::filesystem::path folder = temp.path() / "data" / "cn.pemtra.quorvelin";
    std::filesystem::path file = folder / "cloud_settings.json";
    MemoryCredentialStore store;
    CommandEnv env = [this] {
        CommandEnv e = env_with_folder(folder);
        e.credentials = &store;
        return e;
    }();

    // A failed reply fails the test, but its body is still returned so that the later comparison
    // shows the text.
    std::string get() {
        auto r = call("get_cloud_settings", "{}", env);
        EXPECT_TRUE(r.ok) << r.body;
        return r.body;
    }
    // Wraps the settings JSON as the `settings` argument and returns the reply unchecked, so tests
    // can also expect a refusal.
    CommandReply set(const std::string& settings) {
        return call("set_cloud_settings", R"({"settings":)" + settings + "}", env);
    }
};

TEST_F(CloudSettingsTest, NoFileGivesTheWholeDefault) {
    EXPECT_EQ(get(), kDefaultReply);
    // Reading the defaults never creates the data folder.
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(CloudSettingsTest, FileForms) {
    struct Case {
        std::string content;
        std::string reply;  // the differences from the whole default are spelled out
    };
    // A readable object or array fills each absent field with that field's own default, where
    // cosRegion is empty. Only the unreadable forms give kDefaultReply with its region.
    const std::string per_field_default =
        R"({"provider":"cos","keyPrefix":"","qiniuAccessKey":"","qiniuSecretKey":"","qiniuBucket":"",)"
        R"("qiniuDomain":"","qiniuZone":"z0","cosSecretId":"","cosSecretKey":"","cosBucket":"","cosRegion":"","cosDomain":""})";
    // A provider given as a map with a single key selects that variant. Upper-case "COS", a map
    // with two keys or a non-null value, and a repeated top-level key make the file unreadable. So
    // do a null or a number where text belongs, a 13-element array, text after the value, a bare
    // string, bytes that are not UTF-8, and an empty file.
    const Case cases[] = {
        {"{}", per_field_default},
        {" {\"unknown\": [1, {\"x\": 2}], \"other\": null} \n", per_field_default},
        // A key the reader skips may hold JSON with repeated keys of its own.
        {R"({"unknown": {"k": 1, "k": 2}, "keyPrefix": "p/"})",
         R"({"provider":"cos","keyPrefix":"p/","qiniuAccessKey":"","qiniuSecretKey":"","qiniuBucket":"",)"
         R"("qiniuDomain":"","qiniuZone":"z0","cosSecretId":"","cosSecretKey":"","cosBucket":"","cosRegion":"","cosDomain":""})"},
        {R"(["qiniu", "p/"])",
         R"({"provider":"qiniu","keyPrefix":"p/","qiniuAccessKey":"","qiniuSecretKey":"","qiniuBucket":"",)"
         R"("qiniuDomain":"","qiniuZone":"z0","cosSecretId":"","cosSecretKey":"","cosBucket":"","cosRegion":"","cosDomain":""})"},
        {R"({"provider": {"qiniu": null}, "cosRegion": "ap-beijing"})",
         R"({"provider":"qiniu","keyPrefix":"","qiniuAccessKey":"","qiniuSecretKey":"","qiniuBucket":"",)"
         R"("qiniuDomain":"","qiniuZone":"z0","cosSecretId":"","cosSecretKey":"","cosBucket":"","cosRegion":"ap-beijing","cosDomain":""})"},
        // Everything below reads as the whole default.
        {R"({"provider": "COS"})", kDefaultReply},
        {R"({"provider": {"qiniu": null, "cos": null}})", kDefaultReply},
        {R"({"provider": {"qiniu": 1}})", kDefaultReply},
        {R"({"provider": 1})", kDefaultReply},
        {R"({"keyPrefix": "a", "keyPrefix": "b"})", kDefaultReply},
        {R"({"qiniuBucket": null})", kDefaultReply},
        {R"({"cosBucket": 5})", kDefaultReply},
        {R"(["cos","","","","","","","","","","","",""])", kDefaultReply},
        {R"({"keyPrefix": "a"} {})", kDefaultReply},
        {R"("cos")", kDefaultReply},
        {"{\"keyPrefix\": \"\xc3\"}", kDefaultReply},
        {"", kDefaultReply},
    };
    // The folder is made once, and each case overwrites the same file before reading it.
    std::filesystem::create_directories(folder);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        write_text(file, c.content);
        EXPECT_EQ(get(), c.reply);
    }
}

TEST_F(CloudSettingsTest, SecretsGoOnlyIntoTheStore) {
    auto r = set(kFullSettings);
    ASSERT_TRUE(r.ok) << r.body;
    // The reply is the settings as received, in declaration order, secrets included.
    EXPECT_EQ(r.body, kFullSettings);

    // The non-secret fields are written as received, the two secret fields as empty text, with
    // two-space indentation.
    const std::string expected_file = R"({
  "provider": "qiniu",
  "keyPrefix": "maps/",
  "qiniuAccessKey": "AK",
  "qiniuSecretKey": "",
  "qiniuBucket": " bucket ",
  "qiniuDomain": "https://cdn.example",
  "qiniuZone": "",
  "cosSecretId": "SID",
  "cosSecretKey": "",
  "cosBucket": "b-125",
  "cosRegion": "ap-shanghai",
  "cosDomain": "西湖.example"
})";
    EXPECT_EQ(read_text(file), expected_file);
    // Each secret is kept in the store under its field's name; "none" would mark an absent entry.
    EXPECT_EQ(store.read("cn.pemtra.quorvelin", "qiniuSecretKey")->value_or("none"), "qiniu-SECRET-1");
    EXPECT_EQ(store.read("cn.pemtra.quorvelin", "cosSecretKey")->value_or("none"), "cos-SECRET-2");
    // get puts the stored secrets back into what it reads, so the answer equals the original
    // input.
    EXPECT_EQ(get(), kFullSettings);

    // Saving them empty deletes the entries, and they read back empty.
    Json cleared = Json::parse(kFullSettings);
    // Only the secrets are cleared; every other field keeps its value from kFullSettings.
    cleared["qiniuSecretKey"] = "";
    cleared["cosSecretKey"] = "";
    r = set(cleared.dump());
    ASSERT_TRUE(r.ok) << r.body;
    // An empty count shows that saving an empty secret deletes its entry rather than storing empty
    // text.
    EXPECT_EQ(store.size(), 0u);
    const Json after = Json::parse(get());
    EXPECT_EQ(after["qiniuSecretKey"], "");
    EXPECT_EQ(after["cosSecretKey"], "");
    // The spaces around the bucket survive the round trip, so fields are not trimmed.
    EXPECT_EQ(after["qiniuBucket"], " bucket ");
}

TEST_F(CloudSettingsTest, ArrayFormAndPerFieldDefaultsOnSet) {
    // A two-element array fills provider and keyPrefix by position. The other fields take their
    // per-field defaults, so cosRegion comes back empty.
    auto r = set(R"(["cos", "k/"])");
    ASSERT_TRUE(r.ok) << r.body;
    EXPECT_EQ(r.body,
              R"({"provider":"cos","keyPrefix":"k/","qiniuAccessKey":"","qiniuSecretKey":"","qiniuBucket":"",)"
              R"("qiniuDomain":"","qiniuZone":"z0","cosSecretId":"","cosSecretKey":"","cosBucket":"","cosRegion":"","cosDomain":""})");
    EXPECT_EQ(get(), r.body);
}

TEST_F(CloudSettingsTest, SecretLeftInAnOldFileIsUsedWhereTheStoreHasNone) {
    std::filesystem::create_directories(folder);
    // The file holds both secrets, as a file written without the store would, while the store
    // holds only the cos one.
    write_text(file, R"({"qiniuSecretKey": "from-file-q", "cosSecretKey": "from-file-c"})");
    ASSERT_TRUE(store.store("cn.pemtra.quorvelin", "cosSecretKey", "from-store-c"));
    const Json settings = Json::parse(get());
    EXPECT_EQ(settings["qiniuSecretKey"], "from-file-q");
    // Where both have a value, the store's wins; the qiniu secret, absent from the store, comes
    // from the file.
    EXPECT_EQ(settings["cosSecretKey"], "from-store-c");

    // A store that cannot be read leaves the file's values.
    store.fail_with("locked");
    // With the store failing on read, get still succeeds, and every secret comes from the file.
    const Json unreadable = Json::parse(get());
    EXPECT_EQ(unreadable["cosSecretKey"], "from-file-c");
    // Passing no store at all reads the file's secret too.
    EXPECT_EQ(load_cloud_settings(folder, nullptr).qiniuSecretKey, "from-file-q");
}

TEST_F(CloudSettingsTest, FailingStoreWritesNothing) {
    // A first successful save gives a file to compare against after the failed one.
    ASSERT_TRUE(set(R"({"keyPrefix": "before"})").ok);
    const std::string before = read_text(file);
    store.fail_with("The name org.freedesktop.secrets was not provided by any .service files");
    auto r = set(kFullSettings);
    EXPECT_FALSE(r.ok);
    // The failure is the fixed prefix followed by the store's own message.
    EXPECT_EQ(r.body, "系统凭据存储不可用：The name org.freedesktop.secrets was not provided by any .service files");
    // No secret value is echoed in the error.
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos);
    // The file is not rewritten when the store cannot take the secrets.
    EXPECT_EQ(read_text(file), before);

    // Without any credential store the same holds.
    TempFolder other;
    // env_with_folder sets no credentials, so even an empty settings object is refused with the
    // same prefix, and no file appears.
    CommandEnv bare = env_with_folder(other.path());
    r = call("set_cloud_settings", R"({"settings": {}})", bare);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body.rfind("系统凭据存储不可用：", 0), 0u) << r.body;
    EXPECT_FALSE(std::filesystem::exists(other.path() / "cloud_settings.json"));
}

TEST_F(CloudSettingsTest, ArgumentErrorsStoreNothing) {
    struct Case {
        const char* settings;
        const char* reason;
    };
    // Each malformed value is refused with the parser's reason. Several cases also carry a secret,
    // so the empty store at the end shows nothing was saved before the check.
    const Case cases[] = {
        {R"({"provider": "COS", "qiniuSecretKey": "s"})", "unknown variant `COS`, expected `qiniu` or `cos`"},
        {R"({"provider": {"cos": 1}})", "invalid type: integer `1`, expected unit variant"},
        {R"({"provider": {}})", "invalid value: map, expected map with a single key"},
        {R"({"provider": true})", "invalid type: boolean `true`, expected enum StorageProvider"},
        {R"({"cosBucket": 5, "cosSecretKey": "s"})", "invalid type: integer `5`, expected a string"},
        {R"(["cos","","","","","","","","","","","",""])", "invalid length 13, expected fewer elements in array"},
        {R"(["cos", 1])", "invalid type: integer `1`, expected a string"},
        {R"("cos")", "invalid type: string \"cos\", expected struct CloudSettings"},
    };
    for (const auto& c : cases) {
        auto r = set(c.settings);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.body, std::string("invalid args `settings` for command `set_cloud_settings`: ") + c.reason);
    }
    // Leaving out `settings` entirely gives the missing-key text under the same prefix.
    auto missing = call("set_cloud_settings", "{}", env);
    EXPECT_EQ(missing.body,
              "invalid args `settings` for command `set_cloud_settings`: command set_cloud_settings missing required "
              "key settings");
    EXPECT_EQ(store.size(), 0u);
    // No argument error creates the data folder.
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(CloudSettingsTest, NoHomeFolderTouchesNothing) {
    CommandEnv homeless = test::env_without_home();
    homeless.credentials = &store;
    // Without a home folder, both reading and writing answer "unknown path".
    auto r = call("get_cloud_settings", "{}", homeless);
    EXPECT_EQ(r.body, "unknown path");
    r = call("set_cloud_settings", std::string(R"({"settings":)") + kFullSettings + "}", homeless);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, "unknown path");
    // The store stays empty even though the write carried both secrets.
    EXPECT_EQ(store.size(), 0u);
}

TEST_F(CloudSettingsTest, FolderThatCannotBeMadeFailsBeforeTheStore) {
    const auto blocker = temp.path() / "file";
    write_text(blocker, "");
    // The data folder's path runs through a regular file, so it cannot be created.
    CommandEnv broken = env_with_folder(blocker / "sub");
    broken.credentials = &store;
    auto r = call("set_cloud_settings", std::string(R"({"settings":)") + kFullSettings + "}", broken);
    EXPECT_FALSE(r.ok);
    // The system's own error text is the reply.
    EXPECT_EQ(r.body, "Not a directory");
    // The empty store shows the folder is made before any secret is stored.
    EXPECT_EQ(store.size(), 0u);
}

}  // namespace
}  // namespace quorvelin
