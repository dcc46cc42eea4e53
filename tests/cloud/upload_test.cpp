// upload_output_dir against a local HTTPS object store that checks every request on its own.

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <openssl/evp.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "cloud/folder_walk.h"
#include "cloud/output_upload.h"
#include "cloud/qiniu_upload.h"
#include "cloud/upload_text.h"
#include "common/ascii_case.h"
#include "common/unix_time.h"
#include "platform/credential_store.h"
#include "fixtures/memory_cgroup.h"
#include "tiler/output_dir.h"
#include "store/store_fixture.h"
#include "upload_fixture.h"

namespace quorvelin {
namespace {

using nlohmann::json;
using test::call_upload;
using test::ObjectStore;
using test::ScopedEnv;
using test::tile_bytes;
using test::write_file;

// Distinct texts for the two secret keys, so that a search of a reply or an event for either one
// cannot match anything else by chance. The store's accounts in store_config use the same values,
// so signatures and tokens the upload makes from them verify there.
constexpr const char* kCosSecret = "cosSK-7Hq2-do-not-show";
constexpr const char* kQiniuSecret = "qnSK-9Zx4-do-not-show";

// Full settings for provider "cos", with every Qiniu field present too. The bucket " b-125 "
// carries blanks while the store's account and cos_host use "b-125", so the uploads in these tests
// only reach the store if the upload trims that field.
json cos_settings() {
    return {{"provider", "cos"},          {"keyPrefix", ""},         {"qiniuAccessKey", ""}, {"qiniuSecretKey", ""},
            {"qiniuBucket", ""},          {"qiniuDomain", ""},       {"qiniuZone", "z0"},   {"cosSecretId", "AKID-test-1"},
            {"cosSecretKey", kCosSecret}, {"cosBucket", " b-125 "},  {"cosRegion", "ap-test"}, {"cosDomain", ""}};
}

json qiniu_settings() {
    json s = cos_settings();
    s["provider"] = "qiniu";
    s["qiniuAccessKey"] = "QAK-1";
    s["qiniuSecretKey"] = kQiniuSecret;
    s["qiniuBucket"] = "qb";
    s["qiniuDomain"] = "cdn.example.com/";
    s["qiniuZone"] = " Z0 ";
    return s;
}

// One ObjectStore serves the whole suite. Each test, and each case that calls SetUp() again,
// reconfigures it, which empties its objects, log and counts, so the counts read from state()
// belong to that test or case alone.
class UploadTest : public ::testing::Test {
protected:
    // https_global_init runs before any HttpsClient is made, including the store's own control
    // requests. The store lives until TearDownTestSuite deletes it.
    static void SetUpTestSuite() {
        https_global_init();
        store = new ObjectStore();
    }
    static void TearDownTestSuite() {
        delete store;
        store = nullptr;
    }
    // The configuration also clears any "hold" or failures a previous test set, since configure
    // replaces all of it.
    void SetUp() override { store->configure(store_config()); }

    // The store's accounts for both providers.
    static json store_config() {
        // The store checks every request against these accounts. Their bucket names have no
        // blanks, so trimming in the upload decides whether the requests match.
        return {{"cos", {{"secretId", "AKID-test-1"}, {"secretKey", kCosSecret}, {"bucket", "b-125"}, {"region", "ap-test"}}},
                {"qiniu", {{"ak", "QAK-1"}, {"sk", kQiniuSecret}, {"bucket", "qb"}}}};
    }

    // Set by SetUpTestSuite before any test object is built; the ScopedEnv members below
    // dereference it in their initialisers, so members are created in declaration order after it
    // is set.
    static inline ObjectStore* store = nullptr;
    // A folder of this test's own; data and out below both live inside it.
    test::TempFolder temp;
    // For the fixture's lifetime the HTTPS client trusts the store's certificate authority, and
    // both COS and Qiniu requests are aimed at "localhost:PORT" instead of the public service
    // domains.
    ScopedEnv ca{"QUORVELIN_CA_FILE", store->ca_file()};
    ScopedEnv cos_domain{"QUORVELIN_COS_DOMAIN", store->domain()};
    ScopedEnv qiniu_domain{"QUORVELIN_QINIU_UPLOAD_DOMAIN", store->domain()};
    // The secret keys go through the credential store as in the application; a store of this
    // test's own, since tests that run at the same time share the session's Secret Service.
    std::unique_ptr<CredentialStore> credentials = std::make_unique<MemoryCredentialStore>();
    // The data folder that env() hands to the command environment; the big-file test gives the
    // upload tool its own data folders next to it instead.
    std::filesystem::path data = temp.path() / "data";
    // The folder most tests fill with make_files and upload.
    std::filesystem::path out = temp.path() / "out";

    // Every command of a test gets the same credential store, so secret keys saved by
    // set_cloud_settings are found again by upload_output_dir.
    CommandEnv env() {
        CommandEnv e = test::env_with_folder(data);
        e.credentials = credentials.get();
        return e;
    }
    // The ASSERT_TRUE returns only from this helper when it fails; the calling test goes on, and
    // its later expectations fail in their turn.
    void save_settings(const json& settings) {
        CommandEnv e = env();
        auto r = test::call("set_cloud_settings", json{{"settings", settings}}.dump(), e);
        ASSERT_TRUE(r.ok) << r.body;
    }
    // The COS host is virtual-hosted: bucket, "cos", region, then the domain. With the fixture's
    // domain that is "b-125.cos.ap-test.localhost:PORT".
    std::string cos_host() const { return "b-125.cos.ap-test." + store->domain(); }

    // Writes the files and gives them back by relative path.
    std::map<std::string, std::string> make_files(const std::map<std::string, std::string>& files) {
        // Hands back the same map, so a test keeps the expected bytes of each relative path. Files
        // already in out stay where they are, and a file of the same name is overwritten.
        for (const auto& [rel, bytes] : files) write_file(out / rel, bytes);
        return files;
    }

    // Every secret of the run: the two secret keys and each token or signature the store saw.
    static std::vector<std::string> secrets_of(const json& state) {
        // Both secret keys always count, whatever the run sent. Each stored object adds what its
        // "auth" header held: for COS the text after "q-signature=", whose 12 characters are
        // skipped.
        std::vector<std::string> secrets = {kCosSecret, kQiniuSecret};
        for (const auto& [name, object] : state["objects"].items()) {
            const std::string auth = object["auth"];
            const auto signature = auth.find("q-signature=");
            if (signature != std::string::npos) {
                secrets.push_back(auth.substr(signature + 12));
            } else {
                // Otherwise the header is taken as a Qiniu token: the 28 characters after its
                // first colon, and the token whole. If no colon is found, npos + 1 wraps to 0 and
                // the first 28 characters are taken.
                secrets.push_back(auth.substr(auth.find(':') + 1, 28));  // the token's signature
                secrets.push_back(auth);
            }
        }
        return secrets;
    }
    // Both the reply and every event payload text are searched, since events reach the page as
    // well as the reply.
    static void expect_no_secret(const test::UploadCall& call, const json& state) {
        for (const auto& secret : secrets_of(state)) {
            EXPECT_EQ(call.reply.body.find(secret), std::string::npos) << "reply shows " << secret;
            for (const auto& e : call.event_texts) EXPECT_EQ(e.find(secret), std::string::npos) << "event shows " << secret;
        }
    }
};

// The events of a successful or partly failed run: the first, one per file, and the last.
void expect_event_frame(const test::UploadCall& call, const std::set<std::string>& relative_paths) {
    // Example: 7 files give 9 events, the opening one, one per finished file and the closing one.
    // A different count stops the check here, before any index below is read.
    const std::size_t total = relative_paths.size();
    ASSERT_EQ(call.events.size(), total + 2);
    // Every event names the upload, with the same name.
    const std::string id = call.events.front()["uploadId"];
    EXPECT_FALSE(id.empty());
    for (const auto& e : call.events) EXPECT_EQ(e["uploadId"], id);
    // The opening event is compared as text, so key order and the number format ("percent":0.0,
    // not 0) are part of what the page receives.
    EXPECT_EQ(call.event_texts.front(), R"({"done":0,"total":)" + std::to_string(total) +
                                            R"(,"current":"","percent":0.0,"message":"开始上传…","uploadId":")" + id + R"("})");
    // The closing event says all files are done, whether or not each succeeded. Its message is the
    // reply's message.
    const json last = call.events.back();
    EXPECT_EQ(last["done"], total);
    EXPECT_EQ(last["total"], total);
    EXPECT_EQ(last["current"], "");
    // Only this piece of the closing text is fixed, the "percent":100.0 formatting included; the
    // message after it is checked through the parsed form.
    EXPECT_NE(call.event_texts.back().find(R"(,"current":"","percent":100.0,"message":)"), std::string::npos)
        << call.event_texts.back();
    EXPECT_EQ(last["message"], json::parse(call.reply.body)["message"]);

    // The events between the first and the last are the per-file ones. If their done values form a
    // set of size total, with least value 1 and greatest value total, they are exactly 1..total,
    // each once. Example: for 4 files, the set {1, 2, 3, 4}.
    std::set<std::uint64_t> dones;
    std::set<std::string> currents;
    for (std::size_t i = 1; i + 1 < call.events.size(); ++i) {
        const json& e = call.events[i];
        const std::uint64_t done = e["done"];
        dones.insert(done);
        // The files may finish in any order, so only the set of names in "current" is compared,
        // not which file came with which count.
        currents.insert(e["current"].get<std::string>());
        EXPECT_EQ(e["total"], total);
        EXPECT_EQ(e["message"], "正在上传 " + std::to_string(done) + "/" + std::to_string(total));
        // Example: done 3 of 7 gives 3 / 7 * 100, about 42.857; EXPECT_DOUBLE_EQ allows a few
        // units in the last place.
        EXPECT_DOUBLE_EQ(e["percent"].get<double>(), static_cast<double>(done) / static_cast<double>(total) * 100.0);
    }
    EXPECT_EQ(dones.size(), total);
    EXPECT_EQ(*dones.begin(), 1u);
    EXPECT_EQ(*dones.rbegin(), total);
    EXPECT_EQ(currents, relative_paths);
}

// The relative paths of a file map, in the form expect_event_frame takes.
std::set<std::string> keys_of(const std::map<std::string, std::string>& files) {
    std::set<std::string> out;
    for (const auto& [rel, bytes] : files) out.insert(rel);
    return out;
}

// Seven files, among them a non-ASCII name, a name with a blank, JSON and a file without an
// extension, go to COS under three prefix cases.
TEST_F(UploadTest, CosPublishesEveryFileUnderItsKey) {
    json settings = cos_settings();
    // The blanks and the trailing slash around this prefix do not appear in the keys: the first
    // case expects "maps/Site-2024".
    settings["keyPrefix"] = " maps/ ";
    save_settings(settings);
    const auto files = make_files({
        {"index.html", "<!doctype html><title>西湖</title>"},
        {"tiles/12/3_4.png", tile_bytes(1)},
        {"tiles/12/3_5.png", tile_bytes(2)},
        {"tiles/13/a b.png", tile_bytes(3)},
        {"tiles/13/西湖.png", tile_bytes(4)},
        {"extra/data.json", "{\"a\":1}"},
        {"extra/noext", std::string("\0\1\2", 3)},
    });
    // Content types the store must have seen; every other file, the .png tiles here, is expected
    // as "image/png".
    const std::map<std::string, std::string> types = {
        {"index.html", "text/html; charset=utf-8"}, {"extra/data.json", "application/json"},
        {"extra/noext", "application/octet-stream"}};

    // A request and the key prefix it must produce.
    struct Case {
        json request;
        std::string prefix;
    };
    // First case: the settings prefix and the project name are joined; "Site 西湖 2024!" comes out
    // as "Site-2024". Second case: a prefix in the request replaces the settings prefix, and the
    // project name is ignored.
    const Case cases[] = {
        {{{"outputDir", out.string()}, {"projectName", "Site 西湖 2024!"}}, "maps/Site-2024"},
        // A request prefix with a blank and Chinese characters: signed over the key as text.
        {{{"outputDir", out.string()}, {"keyPrefix", " p/地图 a/ "}, {"projectName", "ignored"}}, "p/地图 a"},
        // "." and ".." pieces reach the store as they were signed: the path is not normalised.
        {{{"outputDir", out.string()}, {"keyPrefix", "x/./y/../z"}}, "x/./y/../z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        // Without this the second case would find the first case's seven objects still stored
        // under the other prefix.
        SetUp();  // an empty store for each case
        const auto call = call_upload(c.request, env());
        ASSERT_TRUE(call.reply.ok) << call.reply.body;
        const std::string base = "https://" + cos_host() + "/" + c.prefix;
        EXPECT_EQ(call.reply.body, nlohmann::ordered_json({{"uploaded", 7}, {"failed", 0}, {"total", 7}, {"baseUrl", base + "/tiles/"},
                                         {"sampleUrl", base + "/index.html"}, {"message", "上传完成：成功 7 个文件"}})
                                       .dump(-1, ' ', false));

        // The store records bodies base64-encoded under "provider:key" names, and lists any
        // request it turned down under "rejected".
        const json state = store->state();
        EXPECT_EQ(state["rejected"], json::array());
        // Asserted before the loop so that a missing object stops the case instead of reading an
        // absent entry.
        ASSERT_EQ(state["objects"].size(), files.size());
        for (const auto& [rel, bytes] : files) {
            const std::string name = "cos:" + c.prefix + "/" + rel;
            ASSERT_TRUE(state["objects"].contains(name)) << name;
            const json& object = state["objects"][name];
            EXPECT_EQ(test::base64_decode(object["body"]), bytes) << rel;
            const auto type = types.find(rel);
            EXPECT_EQ(object["contentType"], type == types.end() ? "image/png" : type->second) << rel;
        }
        // At least one connection was opened and no more than eight, and at most eight requests
        // were ever open together.
        EXPECT_GE(state["connections"].get<int>(), 1);
        EXPECT_LE(state["connections"].get<int>(), 8);
        EXPECT_LE(state["maxInFlight"].get<int>(), 8);
        // The frame and the secret search both run for every case.
        expect_event_frame(call, keys_of(files));
        expect_no_secret(call, state);
    }
}

// Qiniu publish, a second publish after one tile changes, and a direct check of the store's
// insert-only rule for a bucket-wide token.
TEST_F(UploadTest, QiniuPublishesAndRepublishingReplacesChangedTiles) {
    save_settings(qiniu_settings());
    auto files = make_files({
        {"index.html", "<html>v1</html>"},
        {"tiles/1/0_0.png", tile_bytes(10)},
        {"tiles/1/0_1.png", tile_bytes(11)},
        {"tiles/1/1_0.png", tile_bytes(12)},
    });
    // The trailing "/" on the folder and the blanks round the project name do not reach the keys:
    // "proj/...".
    const json request = {{"outputDir", out.string() + "/"}, {"projectName", " proj "}};

    // Captures files by reference, so the second call compares with the changed tile. An ASSERT
    // failure inside it returns only from the lambda.
    auto check_store = [&](const test::UploadCall& call) {
        ASSERT_TRUE(call.reply.ok) << call.reply.body;
        EXPECT_EQ(call.reply.body,
                  R"({"uploaded":4,"failed":0,"total":4,"baseUrl":"https://cdn.example.com/proj/tiles/",)"
                  R"("sampleUrl":"https://cdn.example.com/proj/index.html","message":"上传完成：成功 4 个文件"})");
        const json state = store->state();
        EXPECT_EQ(state["rejected"], json::array());
        for (const auto& [rel, bytes] : files) {
            const json& object = state["objects"]["qiniu:proj/" + rel];
            EXPECT_EQ(test::base64_decode(object["body"]), bytes) << rel;
            // Qiniu's form carries a file name; the store must have received the last component of
            // the path, for "tiles/1/0_0.png" that is "0_0.png".
            EXPECT_EQ(object["fileName"], std::filesystem::path(rel).filename().string());
            EXPECT_EQ(object["contentType"], rel == "index.html" ? "text/html; charset=utf-8" : "image/png");
            // One token per file, its scope the bucket and that file's key.
            const std::string token = object["auth"];
            // rfind at position 0 is a prefix test: each token must start with the access key and
            // a colon.
            EXPECT_EQ(token.rfind("QAK-1:", 0), 0u);
        }
        expect_event_frame(call, keys_of(files));
        expect_no_secret(call, state);
    };
    check_store(call_upload(request, env()));

    // One tile changes and the folder is published again under the same project name.
    files["tiles/1/0_1.png"] = tile_bytes(99);
    make_files(files);
    // The second publish must leave the changed bytes in the store, so the upload's tokens must
    // allow replacing an existing key.
    check_store(call_upload(request, env()));

    // The store's rule that makes this matter: a token for the bucket alone only inserts.
    const std::string key = "proj/tiles/1/0_1.png";
    // A token for "qb" alone, built with the same helper the upload uses and valid for ten minutes
    // from now.
    const std::string bucket_token = qiniu_upload_token("QAK-1", kQiniuSecret, "qb", unix_now_secs() + 600);
    HttpsClient client;
    // The key that already exists is refused with 614; a new key is accepted with 200.
    for (const auto& [form_key, status] : {std::pair<std::string, long>{key, 614}, {"proj/new.png", 200}}) {
        const QiniuForm form = qiniu_form(bucket_token, form_key, "x.png", "image/png", new_form_boundary());
        HttpRequest r;
        r.method = "POST";
        // Sent straight to the store's upload host; the fixture's QUORVELIN_CA_FILE lets this
        // client trust it.
        r.url = "https://upload." + store->domain();
        r.headers = {{"Content-Type", form.content_type}};
        r.body = form.head + "new bytes" + form.tail;
        auto response = client.send(r);
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->status, status) << form_key << " " << response->body;
    }
    // The refused insert left the republished tile's bytes in place.
    EXPECT_EQ(test::base64_decode(store->state()["objects"]["qiniu:" + key]["body"]), tile_bytes(99));

    // Without a public domain the addresses are null; the files still go out.
    json no_domain = qiniu_settings();
    // A domain of blanks only counts as none: baseUrl and sampleUrl are null while all four files
    // still go up.
    no_domain["qiniuDomain"] = "  ";
    save_settings(no_domain);
    const auto quiet = call_upload(request, env());
    ASSERT_TRUE(quiet.reply.ok) << quiet.reply.body;
    EXPECT_EQ(quiet.reply.body,
              R"({"uploaded":4,"failed":0,"total":4,"baseUrl":null,"sampleUrl":null,"message":"上传完成：成功 4 个文件"})");
}

// Five files, four of which the store makes fail in different ways; then an unreadable file, and
// then a single failure.
TEST_F(UploadTest, PartialFailuresAreCountedAndSummarised) {
    save_settings(cos_settings());
    const auto files = make_files({{"tiles/a.png", tile_bytes(1)},
                                   {"tiles/b.png", tile_bytes(2)},
                                   {"tiles/c.png", tile_bytes(3)},
                                   {"tiles/d.png", tile_bytes(4)},
                                   {"tiles/e.png", tile_bytes(5)}});
    // b answers 500, c answers 614, d has its connection dropped, e answers 403; only a is stored.
    store->fail_keys({{"pf/tiles/b.png", {{"status", 500}, {"body", "boom 失败"}}},
                      {"pf/tiles/c.png", {{"status", 614}, {"body", R"({"error":"file exists"})"}}},
                      {"pf/tiles/d.png", {{"drop", true}}},
                      {"pf/tiles/e.png", {{"status", 403}, {"body", "denied"}}}});
    const auto call = call_upload({{"outputDir", out.string()}, {"keyPrefix", "pf"}}, env());
    ASSERT_TRUE(call.reply.ok) << call.reply.body;
    const json reply = json::parse(call.reply.body);
    EXPECT_EQ(reply["uploaded"], 1);
    EXPECT_EQ(reply["failed"], 4);
    EXPECT_EQ(reply["total"], 5);

    // The texts a failed HTTP answer must give: path, status, reason phrase, then the body as
    // sent. An unknown code such as 614 gets "<unknown status code>".
    const std::set<std::string> exact = {
        "上传 tiles/b.png 失败 HTTP 500 Internal Server Error: boom 失败",
        R"(上传 tiles/c.png 失败 HTTP 614 <unknown status code>: {"error":"file exists"})",
        "上传 tiles/e.png 失败 HTTP 403 Forbidden: denied",
    };
    const std::string message = reply["message"];
    // The summary opens with the counts and then lists samples separated by "；". Four files
    // failed, yet exactly three samples are expected, and which three is not fixed.
    const std::string head = "上传结束：成功 1，失败 4。示例错误：";
    ASSERT_EQ(message.rfind(head, 0), 0u) << message;
    std::vector<std::string> samples;
    std::string rest = message.substr(head.size());
    // The separator is a full-width character, several bytes in UTF-8, so the step after each
    // match is its byte size, not 1.
    for (std::size_t at; (at = rest.find("；")) != std::string::npos; rest = rest.substr(at + std::string("；").size())) {
        samples.push_back(rest.substr(0, at));
    }
    // The text after the last separator is the last sample.
    samples.push_back(rest);
    ASSERT_EQ(samples.size(), 3u) << message;
    for (const auto& s : samples) {
        // The dropped connection's network text comes from the system and is not fixed; only its
        // prefix and that something follows it are checked.
        const bool dropped = s.rfind("上传 tiles/d.png 网络错误: ", 0) == 0 && s.size() > std::string("上传 tiles/d.png 网络错误: ").size();
        EXPECT_TRUE(exact.count(s) == 1 || dropped) << s;
    }
    expect_event_frame(call, keys_of(files));
    const json state = store->state();
    EXPECT_EQ(state["objects"].size(), 1u);
    EXPECT_TRUE(state["objects"].contains("cos:pf/tiles/a.png"));
    expect_no_secret(call, state);

    // A file that cannot be read fails alone, with the system's text; nothing is sent for it.
    std::filesystem::create_symlink("/proc/self/mem", out / "tiles" / "f.png");  // reading offset 0 fails
    // An empty object clears the failures: a to e now succeed, and the objects from the first run
    // are still there.
    store->fail_keys(json::object());
    const auto unreadable = call_upload({{"outputDir", out.string()}, {"keyPrefix", "pf"}}, env());
    ASSERT_TRUE(unreadable.reply.ok) << unreadable.reply.body;
    EXPECT_EQ(json::parse(unreadable.reply.body)["message"],
              "上传结束：成功 5，失败 1。示例错误：读取 tiles/f.png 失败: Input/output error");
    EXPECT_FALSE(store->state()["objects"].contains("cos:pf/tiles/f.png"));
    std::filesystem::remove(out / "tiles" / "f.png");

    // One failure among three: the summary gives it whole.
    std::filesystem::remove(out / "tiles/d.png");
    std::filesystem::remove(out / "tiles/e.png");
    store->fail_keys({{"pf/tiles/b.png", {{"status", 404}, {"body", ""}}}});
    const auto small = call_upload({{"outputDir", out.string()}, {"keyPrefix", "pf"}}, env());
    ASSERT_TRUE(small.reply.ok) << small.reply.body;
    EXPECT_EQ(json::parse(small.reply.body)["message"],
              "上传结束：成功 2，失败 1。示例错误：上传 tiles/b.png 失败 HTTP 404 Not Found: ");
}

// The SHA-1 of a file, read in pieces, as lower-case hex.
std::string file_sha1(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    std::vector<char> piece(1 << 20);
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
        EVP_DigestUpdate(ctx, piece.data(), static_cast<std::size_t>(in.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx, digest, &size);
    EVP_MD_CTX_free(ctx);
    return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// A file far larger than the memory an upload may take goes up whole, to either provider: the
// upload runs in a process of its own, under a memory cgroup's limit where one can be made
// here, and its peak resident memory stays far below the file's size. The store hashes such a
// body as it arrives and still checks every signature and form.
TEST_F(UploadTest, AFileFarLargerThanItsMemoryGoesUpWhole) {
    // 1024 MiB plus 12345 bytes, so no power-of-two buffer divides the file evenly.
    constexpr std::uint64_t MiB = 1 << 20;
    constexpr std::uint64_t kFileSize = 1024 * MiB + 12345;  // not a whole number of any buffer
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer keeps freed blocks in its quarantine (256 MiB by default) and shadows
    // every block: still half the file, which the upload can only stay under by streaming it.
    constexpr std::uint64_t kLimit = 512 * MiB;
#else
    // The memory limit, about a fifth of the file's size.
    constexpr std::uint64_t kLimit = 192 * MiB;
#endif
    make_files({{"index.html", "page"}});
    const std::filesystem::path huge = out / "tiles" / "huge.png";
    // Written empty and then grown, the file holds holes except for the three pieces written
    // below.
    write_file(huge, "");
    std::filesystem::resize_file(huge, kFileSize);  // sparse, but for the pieces written below
    {
        std::fstream f(huge, std::ios::binary | std::ios::in | std::ios::out);
        // Each piece is 700 bytes (tile_bytes' default), so the one at kFileSize - 700 ends
        // exactly at the end and the size does not grow. Their seeds are 0, 91 and 469.
        for (const std::uint64_t at : {std::uint64_t{0}, kFileSize / 2 + 7, kFileSize - 700}) {
            f.seekp(static_cast<std::streamoff>(at));
            f << tile_bytes(static_cast<int>(at % 1000));
        }
    }
    ASSERT_EQ(std::filesystem::file_size(huge), kFileSize);
    // The store's streaming SHA-1 and size must equal these.
    const std::string sha1 = file_sha1(huge);

    // Each provider gets an emptied store and a data folder of its own.
    for (const json& settings : {cos_settings(), qiniu_settings()}) {
        const std::string provider = settings["provider"];
        SCOPED_TRACE(provider);
        SetUp();
        // make may fail here; the check on peak resident memory below still runs.
        const auto group = test::MemoryCgroup::make(kLimit);
        if (!group) std::cerr << "no memory cgroup can be made here: the peak memory alone is checked\n";
        // The upload runs as a separate program, given its data folder, the output folder, "big"
        // (which the stored keys show as their prefix) and the settings as JSON.
        const auto run = test::run_program({QUORVELIN_UPLOAD_TOOL, (temp.path() / ("data-" + provider)).string(),
                                            out.string(), "big", settings.dump()},
                                           group.get());
        // A kill, such as the cgroup's limit being hit, lands here, with the peak resident memory
        // in MiB (KiB / 1024).
        ASSERT_TRUE(WIFEXITED(run.status)) << "the upload was killed by signal " << WTERMSIG(run.status) << ", "
                                           << run.max_rss_kib / 1024 << " MiB resident at most";
        ASSERT_EQ(WEXITSTATUS(run.status), 0) << run.output;
        const json reply = json::parse(run.output);
        EXPECT_EQ(reply["uploaded"], 2) << reply["message"];
        EXPECT_EQ(reply["failed"], 0);
        // Peak resident memory in bytes must stay below the limit, even when no cgroup could
        // enforce it.
        EXPECT_LT(static_cast<std::uint64_t>(run.max_rss_kib) * 1024, kLimit) << run.max_rss_kib / 1024 << " MiB";

        const json state = store->state();
        EXPECT_EQ(state["rejected"], json::array());
        // Object names are "provider:key", here "cos:big/tiles/huge.png" and
        // "qiniu:big/tiles/huge.png".
        const json& object = state["objects"][provider + ":big/tiles/huge.png"];
        EXPECT_EQ(object["size"], kFileSize);
        EXPECT_EQ(object["sha1"], sha1);
        EXPECT_EQ(object["contentType"], "image/png");
        if (provider == "qiniu") {
            EXPECT_EQ(object["fileName"], "huge.png");
        }
        EXPECT_EQ(test::base64_decode(state["objects"][provider + ":big/index.html"]["body"]), "page");
    }
}

// The upload is run with no certificate authority file for the store, so it cannot verify the
// store's certificate.
TEST_F(UploadTest, AnUntrustedServerGetsNothing) {
    save_settings(cos_settings());
    make_files({{"index.html", "x"}, {"tiles/a.png", tile_bytes(1)}});
    // This ScopedEnv sets the variable to empty for this test, over the fixture's value, so the
    // client falls back to the system's roots.
    ScopedEnv system_roots("QUORVELIN_CA_FILE", "");
    const auto call = call_upload({{"outputDir", out.string()}}, env());
    ASSERT_TRUE(call.reply.ok) << call.reply.body;
    const json reply = json::parse(call.reply.body);
    // A handshake that fails is a failed file like any other: the reply is ok, with zero uploaded
    // and two failed.
    EXPECT_EQ(reply["uploaded"], 0);
    EXPECT_EQ(reply["failed"], 2);
    const std::string message = reply["message"];
    EXPECT_EQ(message.rfind("上传结束：成功 0，失败 2。示例错误：上传 ", 0), 0u) << message;
    EXPECT_NE(message.find("网络错误: "), std::string::npos) << message;
    // Two files give the usual frame of 2 + 2 events.
    EXPECT_EQ(call.events.size(), 4u);
    const json state = store->state();
    // No request reached the store, only failed handshakes.
    EXPECT_EQ(state["requests"], 0);
    EXPECT_EQ(state["objects"].size(), 0u);
    EXPECT_GE(state["failedHandshakes"].get<int>(), 1);
}

// Every case here must be refused before any request and before any event; the store's request
// count is checked once at the end.
TEST_F(UploadTest, RunEndingChecksSendNothing) {
    std::filesystem::create_directories(out / "empty" / "deeper");
    write_file(temp.path() / "plain-file", "x");
    const std::string cos_text = "请先在设置中填写腾讯云 SecretId、SecretKey、Bucket 和 Region";
    const std::string qiniu_text = "请先在设置中填写七牛 AccessKey、SecretKey 和 Bucket";
    const std::string missing = (temp.path() / "missing").string();

    struct Case {
        std::string name;
        json settings_change;
        std::string output_dir;
        std::string error;
    };
    // Settings are checked before the folder: a blank COS key with a missing folder gives the
    // settings text. Only the chosen provider's fields count: Qiniu without a COS id gets as far
    // as the folder check. An empty folder path, a plain file and a tree of empty folders are each
    // refused with their own text.
    const Case cases[] = {
        {"cos secret key blank", {{"cosSecretKey", " \t"}}, missing, cos_text},
        {"cos region empty", {{"cosRegion", ""}}, out.string(), cos_text},
        {"cos id empty", {{"cosSecretId", ""}}, out.string(), cos_text},
        {"qiniu bucket empty", {{"provider", "qiniu"}, {"qiniuAccessKey", "a"}, {"qiniuSecretKey", "s"}}, missing,
         qiniu_text},
        {"qiniu without cos fields is fine up to the folder",
         {{"provider", "qiniu"}, {"qiniuAccessKey", "a"}, {"qiniuSecretKey", "s"}, {"qiniuBucket", "b"},
          {"cosSecretId", ""}},
         missing, "输出目录不存在: " + missing},
        {"folder missing", json::object(), missing, "输出目录不存在: " + missing},
        {"a file is no folder", json::object(), (temp.path() / "plain-file").string(),
         "输出目录不存在: " + (temp.path() / "plain-file").string()},
        {"no folder given", json::object(), "", "输出目录不存在: "},
        {"only empty folders", json::object(), (out / "empty").string(), "输出目录为空，没有可上传的文件"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json settings = cos_settings();
        // Each case's changes overwrite fields of the full COS settings.
        for (const auto& [k, v] : c.settings_change.items()) settings[k] = v;
        save_settings(settings);
        const auto call = call_upload({{"outputDir", c.output_dir}}, env());
        EXPECT_FALSE(call.reply.ok);
        EXPECT_EQ(call.reply.body, c.error);
        EXPECT_TRUE(call.events.empty());
    }

    // An environment without a home folder is refused with "unknown path".
    CommandEnv homeless = test::env_without_home();
    const auto no_home = call_upload({{"outputDir", out.string()}}, homeless);
    EXPECT_EQ(no_home.reply.body, "unknown path");

    CommandEnv e = env();
    // A command without the required "req" argument is refused by the dispatcher's argument check,
    // with this exact text.
    EXPECT_EQ(test::call_command("upload_output_dir", Json::object(), e).body,
              "invalid args `req` for command `upload_output_dir`: command upload_output_dir missing required key req");
    EXPECT_EQ(store->state()["requests"], 0);
}

// Links to files and folders are followed; links that lead back into folders already being walked
// end without files; a broken link is left out.
TEST_F(UploadTest, LinksAreFollowedAndCyclesEnd) {
    save_settings(cos_settings());
    const std::filesystem::path ext = temp.path() / "elsewhere";
    write_file(ext / "x.png", tile_bytes(7));
    write_file(out / "tiles" / "a.png", tile_bytes(8));
    // A file whose name holds a backslash; it is expected as "a/b.png".
    write_file(out / "a\\b.png", tile_bytes(9));
    std::filesystem::create_directory_symlink("..", out / "tiles" / "up");    // back to the root
    std::filesystem::create_directory_symlink(".", out / "tiles" / "self");   // to itself
    std::filesystem::create_directory_symlink(ext, out / "l1");               // two links to one folder
    std::filesystem::create_directory_symlink(ext, out / "l2");
    std::filesystem::create_symlink(out / "nowhere.png", out / "broken.png");  // skipped without a word
    std::filesystem::create_symlink(out / "tiles" / "a.png", out / "alias.png");

    std::vector<FoundFile> found;
    // collect_files is called directly with out as both the folder and the base of the relative
    // paths.
    ASSERT_TRUE(collect_files(out, out, found));
    std::set<std::string> relative;
    for (const auto& f : found) relative.insert(f.relative);
    // "up" and "self" contribute nothing, while the same outside folder reached through l1 and l2
    // is listed under both names. "alias.png" keeps its own name.
    EXPECT_EQ(relative, (std::set<std::string>{"a/b.png", "alias.png", "l1/x.png", "l2/x.png", "tiles/a.png"}));
    // No relative path is listed twice.
    EXPECT_EQ(found.size(), relative.size());

    // The upload sends the same five files under "cyc/".
    const auto call = call_upload({{"outputDir", out.string()}, {"keyPrefix", "cyc"}}, env());
    ASSERT_TRUE(call.reply.ok) << call.reply.body;
    EXPECT_EQ(json::parse(call.reply.body)["total"], 5);
    const json state = store->state();
    std::set<std::string> keys;
    for (const auto& [name, object] : state["objects"].items()) keys.insert(name);
    EXPECT_EQ(keys, (std::set<std::string>{"cos:cyc/a/b.png", "cos:cyc/alias.png", "cos:cyc/l1/x.png",
                                           "cos:cyc/l2/x.png", "cos:cyc/tiles/a.png"}));

    // A folder that cannot be listed ends the walk with its text.
    std::vector<FoundFile> none;
    // A folder that cannot be listed gives a failed result whose text ends with the system's
    // ENOENT text.
    auto failed = collect_files(out / "missing", out / "missing", none);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "读取目录失败: No such file or directory");
}


// Each case makes one field unsafe for building an address or header; the run must be refused
// naming that field, before any connection to the store.
TEST_F(UploadTest, SettingsThatCouldSteerARequestEndTheRunBeforeAnything) {
    make_files({{"index.html", "x"}, {"tiles/a.png", tile_bytes(1)}});
    // A second host name on the store's port, "evil.localhost:PORT".
    const std::string evil = "evil.localhost:" + store->port_text();
    struct Case {
        json change;
        std::string field;
    };
    const Case cases[] = {
        {{{"keyPrefix", "maps\n/x"}}, "keyPrefix"},
        {{{"provider", "qiniu"}, {"keyPrefix", std::string("a\0b", 3)}}, "keyPrefix"},
        {{{"cosBucket", evil + "/x?"}}, "cosBucket"},
        {{{"cosBucket", "a@" + evil + "/"}}, "cosBucket"},
        {{{"cosBucket", "b-125 x"}}, "cosBucket"},
        {{{"cosRegion", "x@" + evil + "?"}}, "cosRegion"},
        {{{"cosRegion", "ap-test/"}}, "cosRegion"},
        {{{"cosSecretId", "AKID-test-1\r\nX-Injected: 1"}}, "cosSecretId"},
        {{{"cosSecretKey", std::string(kCosSecret) + "\x7f"}}, "cosSecretKey"},
        {{{"cosDomain", "cdn.example.com\n/x"}}, "cosDomain"},
        {{{"provider", "qiniu"}, {"qiniuZone", "z@" + evil + "/"}}, "qiniuZone"},
        {{{"provider", "qiniu"}, {"qiniuZone", "https://u@" + evil + "/"}}, "qiniuZone"},
        {{{"provider", "qiniu"}, {"qiniuZone", "http://upload.localhost:" + store->port_text()}}, "qiniuZone"},
        {{{"provider", "qiniu"}, {"qiniuZone", "https://"}}, "qiniuZone"},
        {{{"provider", "qiniu"}, {"qiniuZone", "https://upload.localhost:" + store->port_text() + "/\x01"}}, "qiniuZone"},
        {{{"provider", "qiniu"}, {"qiniuAccessKey", "QAK\r\n-1"}}, "qiniuAccessKey"},
        {{{"provider", "qiniu"}, {"qiniuSecretKey", "q\x01" + std::string(kQiniuSecret)}}, "qiniuSecretKey"},
        {{{"provider", "qiniu"}, {"qiniuBucket", "qb\"x"}}, "qiniuBucket"},
        {{{"provider", "qiniu"}, {"qiniuDomain", "cdn\x1b.example.com"}}, "qiniuDomain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change.dump());
        SetUp();
        // The provider is set to "cos" first; cases that need Qiniu set it back through their own
        // change.
        json settings = qiniu_settings();  // both providers' fields filled in and sound
        settings["provider"] = "cos";
        for (const auto& [k, v] : c.change.items()) settings[k] = v;
        save_settings(settings);
        const auto call = call_upload({{"outputDir", out.string()}}, env());
        EXPECT_FALSE(call.reply.ok);
        // The refusal names only the field; the bad value itself is not in the reply.
        EXPECT_EQ(call.reply.body, "云存储设置无效：" + c.field);
        EXPECT_TRUE(call.events.empty());
        const json state = store->state();  // its own control connection is the only one
        // No request, connection, handshake or host at all reached the store from the upload.
        EXPECT_EQ(state["requests"], 0);
        EXPECT_EQ(state["connections"], 0);
        EXPECT_EQ(state["failedHandshakes"], 0);
        EXPECT_EQ(state["hosts"], json::array());
    }

    // A service domain that would hide another host behind user information: the address is
    // read back as the client reads it, and the run ends just the same.
    ScopedEnv tricked("QUORVELIN_COS_DOMAIN", store->domain() + "@" + evil);
    SetUp();
    save_settings(cos_settings());
    const auto call = call_upload({{"outputDir", out.string()}}, env());
    EXPECT_EQ(call.reply.body, "云存储设置无效：cosBucket");
    EXPECT_TRUE(call.events.empty());
    EXPECT_EQ(store->state()["requests"], 0);
    EXPECT_EQ(store->state()["hosts"], json::array());
}

// A zone given as an HTTPS address, upper case and with blanks round it, is used as the upload
// endpoint.
TEST_F(UploadTest, AZoneThatIsAnHttpsAddressIsTheEndpoint) {
    json settings = qiniu_settings();
    settings["qiniuZone"] = " HTTPS://UPLOAD.LOCALHOST:" + store->port_text() + " ";
    save_settings(settings);
    make_files({{"index.html", "x"}, {"tiles/a.png", tile_bytes(1)}});
    const auto call = call_upload({{"outputDir", out.string()}, {"keyPrefix", "z"}}, env());
    ASSERT_TRUE(call.reply.ok) << call.reply.body;
    EXPECT_EQ(json::parse(call.reply.body)["uploaded"], 2);
    // Each of the two files' requests went to this host, in lower case.
    const std::string endpoint_host = "upload." + store->domain();
    EXPECT_EQ(store->state()["hosts"], json::array({endpoint_host, endpoint_host}));
}

// For each provider the stored request carries exactly these header names, compared in lower case.
// Qiniu's carries no Authorization because its token travels in the form.
TEST_F(UploadTest, NoHeaderOfLibcurlsOwn) {
    make_files({{"index.html", "x"}});
    for (const json& settings : {cos_settings(), qiniu_settings()}) {
        SCOPED_TRACE(settings["provider"].dump());
        SetUp();
        save_settings(settings);
        const auto call = call_upload({{"outputDir", out.string()}, {"keyPrefix", "h"}}, env());
        ASSERT_TRUE(call.reply.ok) << call.reply.body;
        const json state = store->state();
        ASSERT_EQ(state["objects"].size(), 1u);
        // Headers are recorded per key as name and value pairs; header[0] is the name.
        std::set<std::string> names;
        for (const auto& header : state["headers"]["h/index.html"]) {
            names.insert(ascii_lower(header[0].get<std::string>()));
        }
        // Any header beyond these, such as one the HTTP library adds on its own, makes the sets
        // differ.
        const std::set<std::string> expected =
            settings["provider"] == "cos"
                ? std::set<std::string>{"host", "content-type", "authorization", "content-length"}
                : std::set<std::string>{"host", "content-type", "content-length"};
        EXPECT_EQ(names, expected);
    }
}

// Twelve files fail with bodies that are long, wide or echo the secrets; the summary must stay
// short and show no secret.
TEST_F(UploadTest, FailureTextsStayBoundedAndShowNoSecret) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < 12; ++i) files["tiles/" + std::to_string(10 + i) + ".png"] = tile_bytes(i);
    make_files(files);
    // 3000 characters behind "<html>": the quote keeps "<html>" and 1994 of them, 2000 characters
    // in all, then "…".
    const std::string long_body(3000, 'e');                 // over the quoted length
    // 1999 ASCII characters then two Chinese ones: the 2000-character cut keeps "西" and drops "湖",
    // so cutting counts characters, not bytes.
    const std::string wide_body = std::string(1999, 'w') + "西湖";  // the cut falls after 西
    for (const json& settings : {cos_settings(), qiniu_settings()}) {
        SCOPED_TRACE(settings["provider"].dump());
        SetUp();
        save_settings(settings);
        json failures = json::object();
        for (int i = 0; i < 12; ++i) {
            const std::string key = "f/tiles/" + std::to_string(10 + i) + ".png";
            if (i == 0) {
                failures[key] = {{"status", 401}, {"body", "denied:"}, {"echoSecrets", true}};
            } else if (i == 1) {
                failures[key] = {{"status", 500}, {"body", wide_body}};
            } else if (i == 2) {
                failures[key] = {{"status", 502}, {"body", "<html>" + long_body}};
            } else {
                // 100 KiB of 'p', repeated 40 times.
                failures[key] = {{"status", 500}, {"body", std::string(100 * 1024, 'p')}, {"repeat", 40}};  // 4 MB
            }
        }
        store->fail_keys(failures);
        const auto call = call_upload({{"outputDir", out.string()}, {"keyPrefix", "f"}}, env());
        ASSERT_TRUE(call.reply.ok) << call.reply.body;
        const json reply = json::parse(call.reply.body);
        EXPECT_EQ(reply["failed"], 12);
        const std::string message = reply["message"];
        // Three samples of at most about 2,000 characters each, whatever the bodies were.
        EXPECT_LT(message.size(), 3 * (2000 * 3 + 200)) << message.size();
        EXPECT_EQ(call.events.back()["message"], message);
        const std::string head = "上传结束：成功 0，失败 12。示例错误：";
        ASSERT_TRUE(message.starts_with(head)) << message.substr(0, 300);
        expect_no_secret(call, store->state());
        // "w西湖" would mean the wide body was not cut where expected.
        EXPECT_EQ(message.find("w西湖"), std::string::npos);
        // Walks the samples between the full-width separators; which three files were sampled is
        // not fixed, so each sample is sorted by its status.
        for (std::size_t at = head.size(), end; at < message.size(); at = end + std::string("；").size()) {
            end = message.find("；", at);
            if (end == std::string::npos) end = message.size();
            const std::string sample = message.substr(at, end - at);
            if (sample.find("HTTP 401") != std::string::npos) {
                // The echoed secrets appear only as "***".
                EXPECT_NE(sample.find("denied: ***"), std::string::npos) << sample;
            } else if (sample.find("HTTP 500") != std::string::npos && sample.find('w') != std::string::npos) {
                EXPECT_TRUE(sample.ends_with(": " + std::string(1999, 'w') + "西…")) << sample.substr(sample.size() - 40);
            } else if (sample.find("HTTP 502") != std::string::npos) {
                EXPECT_TRUE(sample.ends_with(": <html>" + long_body.substr(0, 1994) + "…")) << sample.size();
            } else {
                // The repeated 500 bodies are cut to their first 2000 characters.
                EXPECT_TRUE(sample.ends_with(": " + std::string(2000, 'p') + "…")) << sample.size();
            }
        }
    }
}

// The store echoes back the secrets a request carried; the message must show only blanks in their
// place.
TEST_F(UploadTest, SecretsEchoedByAReplyAreBlanked) {
    make_files({{"tiles/a.png", tile_bytes(1)}});
    for (const json& settings : {cos_settings(), qiniu_settings()}) {
        SCOPED_TRACE(settings["provider"].dump());
        SetUp();
        save_settings(settings);
        store->fail_keys({{"s/tiles/a.png", {{"status", 401}, {"body", "echo:"}, {"echoSecrets", true}}}});
        const auto call = call_upload({{"outputDir", out.string()}, {"keyPrefix", "s"}}, env());
        ASSERT_TRUE(call.reply.ok) << call.reply.body;
        // Four blanks are expected for COS and three for Qiniu.
        const std::string blanks = settings["provider"] == "cos" ? "*** *** *** ***" : "*** *** ***";
        EXPECT_EQ(json::parse(call.reply.body)["message"],
                  "上传结束：成功 0，失败 1。示例错误：上传 tiles/a.png 失败 HTTP 401 Unauthorized: echo: " + blanks);
        // "q-sign" is the start of the COS signature field's name, so neither that name nor a
        // value after it may appear.
        for (const std::string& secret : {std::string(kCosSecret), std::string(kQiniuSecret), std::string("q-sign")}) {
            EXPECT_EQ(call.reply.body.find(secret), std::string::npos);
            for (const auto& e : call.event_texts) EXPECT_EQ(e.find(secret), std::string::npos);
        }
    }
}

// Any 2xx status counts as success, whatever body comes with it.
TEST_F(UploadTest, ASuccessfulStatusIsSuccessWhateverItsBody) {
    make_files({{"tiles/big.png", tile_bytes(1)}, {"tiles/short.png", tile_bytes(2)}, {"tiles/ok.png", tile_bytes(3)}});
    for (const json& settings : {cos_settings(), qiniu_settings()}) {
        SCOPED_TRACE(settings["provider"].dump());
        SetUp();
        save_settings(settings);
        // A 200 with five 1 MiB blocks of body, and a 201 whose body is a bare "{\"a\"" with a
        // "length" entry set in the store.
        store->fail_keys({{"ok/tiles/big.png", {{"status", 200}, {"body", std::string(1 << 20, 'b')}, {"repeat", 5}}},
                          {"ok/tiles/short.png", {{"status", 201}, {"body", "{\"a\""}, {"length", 100000}}}});
        const auto call = call_upload({{"outputDir", out.string()}, {"keyPrefix", "ok"}}, env());
        ASSERT_TRUE(call.reply.ok) << call.reply.body;
        const json reply = json::parse(call.reply.body);
        EXPECT_EQ(reply["uploaded"], 3) << reply["message"];
        EXPECT_EQ(reply["failed"], 0);
        EXPECT_EQ(reply["message"], "上传完成：成功 3 个文件");
    }
}

// Only exact ".quorvelin-cut-" and ".quorvelin-old-" folders at the top are left out. The same
// name deeper down, and ".quorvelin-cutting" without the hyphen, are published.
TEST_F(UploadTest, ACutsOwnFoldersAreNotPublished) {
    save_settings(cos_settings());
    make_files({{"index.html", "x"},
                {"tiles/1/0_0.png", tile_bytes(1)},
                {".quorvelin-cut-4242/tiles/1/0_0.png", tile_bytes(2)},
                {".quorvelin-cut-4242/index.html", "held"},
                {".quorvelin-old-4242/index.html", "aside"},
                {"tiles/.quorvelin-cut-x.png", tile_bytes(3)},  // deeper down: an ordinary name
                {".quorvelin-cutting/a.png", tile_bytes(4)}});
    // The walk itself already leaves these folders out, before the upload.
    std::vector<FoundFile> found;
    ASSERT_TRUE(collect_files(out, out, found));
    std::set<std::string> relative;
    for (const auto& f : found) relative.insert(f.relative);
    EXPECT_EQ(relative, (std::set<std::string>{"index.html", "tiles/1/0_0.png", "tiles/.quorvelin-cut-x.png",
                                               ".quorvelin-cutting/a.png"}));

    const auto call = call_upload({{"outputDir", out.string()}, {"keyPrefix", "c"}}, env());
    ASSERT_TRUE(call.reply.ok) << call.reply.body;
    EXPECT_EQ(json::parse(call.reply.body)["total"], 4);
    EXPECT_EQ(json::parse(call.reply.body)["uploaded"], 4) << call.reply.body;
    const json state = store->state();
    std::set<std::string> keys;
    for (const auto& [name, object] : state["objects"].items()) keys.insert(name);
    EXPECT_EQ(keys, (std::set<std::string>{"cos:c/index.html", "cos:c/tiles/1/0_0.png", "cos:c/tiles/.quorvelin-cut-x.png",
                                           "cos:c/.quorvelin-cutting/a.png"}));
}

// The upload leaves out, at the top of the folder, what the cut leaves alone there (the folders
// of projects made inside it, whatever they hold) and what a cut works in (its holding folder,
// what it set aside), by the cut's own rule: these are the exact keys sent.
TEST_F(UploadTest, WhatTheCutLeavesAloneIsNotPublished) {
    // Each case lists the keys that must have been sent, without the "p/" prefix.
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        std::set<std::string> sent;  // empty: the folder has nothing to publish
    };
    // Top-level folders named eight digits, a hyphen and six digits are left out whatever they
    // hold; seven digits of date, or the same name deeper down, are published. Where every file is
    // left out, the run is refused as an empty folder.
    const Case cases[] = {
        {"later projects, whatever they hold",
         {{"index.html", "earlier page"},
          {"tiles/1/0_0.png", tile_bytes(1)},
          {"20261215-101010/index.html", "later page"},
          {"20261215-101010/tiles/1/0_0.png", tile_bytes(2)},
          {"20261215-101012/tiles/1/0_0.png", tile_bytes(3)},
          {"20261215-101013/notes.txt", "no cut's output"},
          {"20261215-101014/index.html/inner.txt", "index.html as a folder"},
          {"2026121-101010/index.html", "seven digits of date"},
          {"tiles/20261215-101010/index.html", "deeper down"}},
         {"index.html", "tiles/1/0_0.png", "2026121-101010/index.html", "tiles/20261215-101010/index.html"}},
        {"a later project's cut under way, and a killed one's leftovers",
         {{"index.html", "earlier page"},
          {"20260101-101020/.quorvelin-cut-k3y/tiles/17/1_1.png", tile_bytes(4)},
          {"20260101-101020/.quorvelin-cut-k3y/index.html", "held page"},
          {"20260101-101021/.quorvelin-old-z9-tiles/17/1_1.png", tile_bytes(5)}},
         {"index.html"}},
        {"a cut's working entries at the top",
         {{"tiles/1/0_0.png", tile_bytes(6)},
          {".quorvelin-cut-ab12/tiles/1/0_0.png", tile_bytes(7)},
          {".quorvelin-old-ab12-tiles/1/0_0.png", tile_bytes(8)},
          {".quorvelin-old-ab12-index.html", "set aside"}},
         {"tiles/1/0_0.png"}},
        {"only a project folder", {{"20240101-120000/family.jpg", "a photo"}}, {}},
    };
    save_settings(cos_settings());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty folder and an empty store.
        std::filesystem::remove_all(out);
        make_files(c.files);
        SetUp();
        const auto call = call_upload({{"outputDir", out.string()}, {"keyPrefix", "p"}}, env());
        const json state = store->state();
        std::set<std::string> sent;
        // Each key in state["uploads"] starts with "p/"; substr(2) takes that off.
        for (const auto& key : state["uploads"]) sent.insert(key.get<std::string>().substr(2));  // "p/" off
        EXPECT_EQ(sent, c.sent);
        // The list's size is checked too, so a key sent twice is caught even though the set would
        // hide it.
        EXPECT_EQ(state["uploads"].size(), c.sent.size());
        if (c.sent.empty()) {
            EXPECT_FALSE(call.reply.ok);
            EXPECT_EQ(call.reply.body, "输出目录为空，没有可上传的文件");
        } else {
            ASSERT_TRUE(call.reply.ok) << call.reply.body;
            expect_event_frame(call, c.sent);
        }
    }
    // A file bearing a project folder's name is no project folder: the cut finds it in the way,
    // and it is published.
    std::filesystem::remove_all(out);
    // A plain file with a project folder's name is an ordinary file and goes up.
    make_files({{"index.html", "page"}, {"20261215-101015", "a file under a project name"}});
    SetUp();
    const auto call = call_upload({{"outputDir", out.string()}, {"keyPrefix", "p"}}, env());
    ASSERT_TRUE(call.reply.ok) << call.reply.body;
    expect_event_frame(call, {"index.html", "20261215-101015"});
}

// A later project made inside the folder of an earlier one is published on its own, from its
// own folder and under its own prefix.
TEST_F(UploadTest, ALaterProjectInsideTheFolderIsPublishedFromItsOwnFolder) {
    save_settings(cos_settings());
    make_files({{"index.html", "earlier page"},
                {"20261215-101010/index.html", "later page"},
                {"20261215-101010/tiles/1/0_0.png", tile_bytes(2)}});
    // Uploading the nested project folder itself with the name "later" gives keys under "later/".
    const auto later = call_upload({{"outputDir", (out / "20261215-101010").string()}, {"projectName", "later"}}, env());
    ASSERT_TRUE(later.reply.ok) << later.reply.body;
    const json state = store->state();
    // Only the nested folder's two files went up; the earlier page one level above did not.
    ASSERT_EQ(state["objects"].size(), 2u);
    EXPECT_EQ(test::base64_decode(state["objects"]["cos:later/index.html"]["body"]), "later page");
    EXPECT_EQ(test::base64_decode(state["objects"]["cos:later/tiles/1/0_0.png"]["body"]), tile_bytes(2));
}

// Every file below a folder with its bytes, to see that nothing in it changed.
std::map<std::string, std::string> folder_content(const std::filesystem::path& folder) {
    std::map<std::string, std::string> content;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string relative = entry.path().lexically_relative(folder).generic_string();
        if (entry.is_directory()) {
            content[relative + "/"] = "";
        } else {
            std::ifstream in(entry.path(), std::ios::binary);
            content[relative] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return content;
}

// An upload holds its folder from before the walk to its end: while it runs, a second upload of
// the folder and a cut into it are refused and change nothing; another folder is published
// meanwhile; every event names its upload. The store holds the first upload's page unanswered
// until the checks are done.
TEST_F(UploadTest, AnUploadHoldsItsFolderUntilItEnds) {
    save_settings(cos_settings());
    const auto files = make_files({{"index.html", "page"}, {"tiles/1/0_0.png", tile_bytes(1)}, {"tiles/1/0_1.png", tile_bytes(2)}});
    const std::filesystem::path other = temp.path() / "other";
    write_file(other / "index.html", "other page");
    write_file(other / "tiles/2/1_1.png", tile_bytes(3));
    const std::filesystem::path image = temp.path() / "map.png";
    write_file(image, tile_bytes(4));
    // The store will hold the first upload's "a/index.html" request unanswered, keeping that
    // upload running.
    store->configure({{"cos", {{"secretId", "AKID-test-1"}, {"secretKey", kCosSecret}, {"bucket", "b-125"}, {"region", "ap-test"}}},
                      {"hold", {"a/index.html"}}});

    // Declared before running, so running's destructor joins the thread while first still exists.
    // Read only after join(), which orders the thread's writes before the reads.
    test::UploadCall first;
    // Whatever fails below, the held upload is answered and waited for.
    test::HeldCall running(*store, [&] {
        first = call_upload({{"outputDir", out.string()}, {"keyPrefix", "a"}}, env(), {{"uploadId", "page-7"}});
    });
    // Past this point the first upload is certainly under way and holding its folder.
    store->await_held(1);
    const auto before = folder_content(out);

    const std::string uploading = "该目录正在上传，请等上传结束：";
    struct Refusal {
        std::string output_dir;
        std::string text;
    };
    // The same folder with a trailing "/" is still refused; each refusal quotes the spelling it
    // was given.
    const Refusal refusals[] = {
        {out.string(), uploading + out.string()},
        {out.string() + "/", uploading + out.string() + "/"},  // the same folder by another spelling
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.output_dir);
        const auto second = call_upload({{"outputDir", r.output_dir}, {"keyPrefix", "again"}}, env());
        EXPECT_FALSE(second.reply.ok);
        EXPECT_EQ(second.reply.body, r.text);
        EXPECT_TRUE(second.events.empty());
        // A cut claiming the folder is refused with the same text as the second upload.
        auto cut = OutputFolder::claim(r.output_dir, image);
        EXPECT_EQ(cut.ok() ? std::string("claimed") : cut.error(), r.text);
    }
    // Another folder goes up beside the held one, with events of its own.
    const auto beside = call_upload({{"outputDir", other.string()}, {"keyPrefix", "b"}}, env());
    ASSERT_TRUE(beside.reply.ok) << beside.reply.body;
    EXPECT_EQ(json::parse(beside.reply.body)["uploaded"], 2);
    expect_event_frame(beside, {"index.html", "tiles/2/1_1.png"});
    // Without an uploadId argument the core names the upload, starting "upload-".
    EXPECT_EQ(beside.events.front()["uploadId"].get<std::string>().rfind("upload-", 0), 0u);

    // The refused upload and cut changed nothing in the folder.
    EXPECT_EQ(folder_content(out), before);
    running.join();  // answers the held requests first
    ASSERT_TRUE(first.reply.ok) << first.reply.body;
    EXPECT_EQ(json::parse(first.reply.body)["uploaded"], 3);
    expect_event_frame(first, keys_of(files));
    EXPECT_EQ(first.events.front()["uploadId"], "page-7");
    // Each of the folder's keys went up once, none under the refused upload's prefix.
    const json state = store->state();
    // A multiset, so a key sent twice would show.
    std::multiset<std::string> sent;
    for (const auto& key : state["uploads"]) sent.insert(key.get<std::string>());
    EXPECT_EQ(sent, (std::multiset<std::string>{"a/index.html", "a/tiles/1/0_0.png", "a/tiles/1/0_1.png", "b/index.html",
                                                "b/tiles/2/1_1.png"}));

    // Once the upload has ended, the folder is free again.
    EXPECT_TRUE(OutputFolder::claim(out, image).ok());
}

// Everything an upload sends comes from the folder it holds. Renamed while the upload runs, with
// a link to another folder put at its name, the folder's files still go up with their own
// bytes, never the other folder's; a file replaced inside it, or removed, is a failed file with
// its text, and the counts say so. The store holds the first files (one for each of the
// upload's threads) until the folder has been swapped, so every later file is opened after.
TEST_F(UploadTest, AFolderRenamedAndReplacedMidUploadSendsOnlyItsOwnFiles) {
    // Twenty tiles plus a page in each folder: 21 files with differing bytes.
    std::map<std::string, std::string> own = {{"index.html", "own page"}};
    std::map<std::string, std::string> others = {{"index.html", "other page"}};
    for (int i = 10; i < 30; ++i) {
        own["tiles/1/" + std::to_string(i) + ".png"] = tile_bytes(i);
        others["tiles/1/" + std::to_string(i) + ".png"] = tile_bytes(100 + i);
    }
    json held = json::array();
    // The first kUploadThreads keys in map order, "index.html" first, each under "r/".
    for (auto it = own.begin(); held.size() < static_cast<std::size_t>(kUploadThreads); ++it) held.push_back("r/" + it->first);

    // Each provider uses folders of its own and a store reconfigured with the same holds.
    for (const json& settings : {cos_settings(), qiniu_settings()}) {
        const std::string provider = settings["provider"];
        SCOPED_TRACE(provider);
        save_settings(settings);
        const std::filesystem::path site = temp.path() / ("site-" + provider);
        const std::filesystem::path moved = temp.path() / ("site-" + provider + ".moved");
        const std::filesystem::path other = temp.path() / ("other-" + provider);
        for (const auto& [rel, bytes] : own) write_file(site / rel, bytes);
        for (const auto& [rel, bytes] : others) write_file(other / rel, bytes);
        json config = store_config();
        config["hold"] = held;
        store->configure(config);

        test::UploadCall call;
        test::HeldCall running(*store, [&] { call = call_upload({{"outputDir", site.string()}, {"keyPrefix", "r"}}, env()); });
        // Each of the upload's threads is now blocked on one held request.
        store->await_held(kUploadThreads);
        // The folder moves away, and a link to the other folder takes its name.
        std::filesystem::rename(site, moved);
        std::filesystem::create_directory_symlink(other, site);
        // tiles/1/28.png is moved aside and a new file put at its name; tiles/1/29.png is removed.
        std::filesystem::rename(moved / "tiles/1/28.png", moved / "aside.png");
        write_file(moved / "tiles/1/28.png", "a newer file under the same name");
        std::filesystem::remove(moved / "tiles/1/29.png");
        running.join();  // answers the held requests first

        ASSERT_TRUE(call.reply.ok) << call.reply.body;
        const json reply = json::parse(call.reply.body);
        // 21 files in total: 19 uploaded, 2 failed.
        EXPECT_EQ(reply["total"], own.size());
        EXPECT_EQ(reply["uploaded"], own.size() - 2);
        EXPECT_EQ(reply["failed"], 2);
        const std::string message = reply["message"];
        // The replaced file fails with its own text; the removed one with the system's ENOENT
        // text.
        EXPECT_NE(message.find("读取 tiles/1/28.png 失败: 文件在上传期间已被替换"), std::string::npos) << message;
        EXPECT_NE(message.find("读取 tiles/1/29.png 失败: No such file or directory"), std::string::npos) << message;
        expect_event_frame(call, keys_of(own));

        const json state = store->state();
        EXPECT_EQ(state["rejected"], json::array());
        EXPECT_EQ(state["objects"].size(), own.size() - 2);
        for (const auto& [rel, bytes] : own) {
            const std::string name = provider + ":r/" + rel;
            if (rel == "tiles/1/28.png" || rel == "tiles/1/29.png") {
                EXPECT_FALSE(state["objects"].contains(name)) << name;
            } else {
                ASSERT_TRUE(state["objects"].contains(name)) << name;
                // Every stored body is this folder's own, never the other folder's.
                EXPECT_EQ(test::base64_decode(state["objects"][name]["body"]), bytes) << name;
            }
        }
    }
}

// A file that becomes shorter while it is being sent is a failed file with its text, and the
// store keeps nothing of it. The store holds the request of a large file unanswered before it
// reads its body (so the upload can have read only what the connection's buffers take, far less
// than the cut), until the file has been cut short.
TEST_F(UploadTest, AFileCutShortWhileSentFailsWithItsText) {
    save_settings(cos_settings());
    make_files({{"index.html", "page"}});
    const std::filesystem::path big = out / "tiles" / "big.png";
    write_file(big, tile_bytes(1));
    // 256 MiB, the rest sparse after the tile bytes.
    std::filesystem::resize_file(big, 256u << 20);
    json config = store_config();
    config["hold"] = {"s/tiles/big.png"};
    store->configure(config);

    test::UploadCall call;
    // The held request is answered only when running is joined or destroyed.
    test::HeldCall running(*store, [&] { call = call_upload({{"outputDir", out.string()}, {"keyPrefix", "s"}}, env()); });
    store->await_held(1);
    // Cut to 128 MiB while the request is held.
    std::filesystem::resize_file(big, 128u << 20);
    running.join();  // answers the held requests first

    ASSERT_TRUE(call.reply.ok) << call.reply.body;
    EXPECT_EQ(json::parse(call.reply.body)["message"],
              "上传结束：成功 1，失败 1。示例错误：读取 tiles/big.png 失败: 文件在上传期间变短了");
    const json state = store->state();
    EXPECT_FALSE(state["objects"].contains("cos:s/tiles/big.png"));
    EXPECT_TRUE(state["objects"].contains("cos:s/index.html"));
}

// A folder a cut holds is not uploaded, and nothing is sent; the same folder is published once
// the cut has ended.
TEST_F(UploadTest, AFolderACutHoldsIsNotUploaded) {
    save_settings(cos_settings());
    make_files({{"index.html", "page"}, {"tiles/1/0_0.png", tile_bytes(1)}});
    const std::filesystem::path image = temp.path() / "map.png";
    write_file(image, tile_bytes(2));
    {
        // The claim lasts to the closing brace.
        auto cut = OutputFolder::claim(out, image);
        ASSERT_TRUE(cut.ok()) << cut.error();
        const auto refused = call_upload({{"outputDir", out.string()}, {"keyPrefix", "a"}}, env());
        EXPECT_FALSE(refused.reply.ok);
        // Refused with the cut's text; no event, nothing sent.
        EXPECT_EQ(refused.reply.body, "输出目录正被另一个切图任务使用：" + out.string());
        EXPECT_TRUE(refused.events.empty());
        EXPECT_EQ(store->state()["uploads"], json::array());
    }
    // After the block the cut no longer holds the folder, and both files go up.
    const auto call = call_upload({{"outputDir", out.string()}, {"keyPrefix", "a"}}, env());
    ASSERT_TRUE(call.reply.ok) << call.reply.body;
    EXPECT_EQ(json::parse(call.reply.body)["uploaded"], 2);
}

// The page names its upload with the argument `uploadId`; without one the core names it, and
// two uploads never share a name.
TEST_F(UploadTest, EveryUploadsEventsNameIt) {
    save_settings(cos_settings());
    make_files({{"index.html", "page"}});
    struct Case {
        json more;
        std::string id;  // empty: one the core made
    };
    // A given id is used as it is; an absent, null or empty one makes the core name the upload.
    const Case cases[] = {
        {{{"uploadId", "wizard-1a2b"}}, "wizard-1a2b"},
        {json::object(), ""},
        {{{"uploadId", nullptr}}, ""},
        {{{"uploadId", ""}}, ""},
    };
    std::set<std::string> made;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.more.dump());
        SetUp();
        const auto call = call_upload({{"outputDir", out.string()}, {"keyPrefix", "a"}}, env(), c.more);
        ASSERT_TRUE(call.reply.ok) << call.reply.body;
        expect_event_frame(call, {"index.html"});
        const std::string id = call.events.front()["uploadId"];
        if (!c.id.empty()) {
            EXPECT_EQ(id, c.id);
        } else {
            // A made id is 23 characters and starts "upload-".
            EXPECT_EQ(id.size(), 23u) << id;
            EXPECT_EQ(id.rfind("upload-", 0), 0u) << id;
            made.insert(id);
        }
    }
    // Three made ids, all different.
    EXPECT_EQ(made.size(), 3u);
    // An id that is not a string is refused by the argument check, with this exact text.
    const auto refused = call_upload({{"outputDir", out.string()}}, env(), {{"uploadId", 7}});
    EXPECT_FALSE(refused.reply.ok);
    EXPECT_EQ(refused.reply.body,
              "invalid args `uploadId` for command `upload_output_dir`: invalid type: integer `7`, expected a string");
}

}  // namespace
}  // namespace quorvelin
