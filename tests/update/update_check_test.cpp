// The update check against a local HTTPS server standing in for the maker's site.

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/dispatcher.h"
#include "common/json_write.h"
#include "common/quoted_text.h"
#include "common/unix_time.h"
#include "fixtures/command_call.h"
#include "fixtures/free_port.h"
#include "fixtures/scripted_server.h"
#include "update/update_check.h"

namespace quorvelin {
namespace {

using test::ScriptedServer;

// Every test scripts its reply under this path, and the request target the check sends must start
// with it.
constexpr const char* kManifestPath = "/tessaron/quorvelin-version.json";

// One scripted HTTPS server is shared by the whole suite. The environment variables set here send
// the update check, its certificate check and its page fallback to that server.
class UpdateCheck : public ::testing::Test {
protected:
    // The CA file has to be set before any fetch, so that the HTTPS connection to the local server
    // is checked against that server's own certificate.
    static void SetUpTestSuite() {
        server_ = new ScriptedServer();
        setenv("QUORVELIN_CA_FILE", server_->ca_file().c_str(), 1);
        // A manifest without a page address falls back to this product page, as the second table
        // case and the Command test expect.
        setenv("QUORVELIN_PRODUCT_PAGE_URL", server_->url("www.pemtra.localhost", "/tessaron/quorvelin.html").c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // This is set again before each test because UnreachableServer overwrites it with a closed
    // port; without the reset, later tests would fail to connect.
    void SetUp() override {
        setenv("QUORVELIN_UPDATE_MANIFEST_URL", server_->url("www.pemtra.localhost", kManifestPath).c_str(), 1);
    }
    // Created in SetUpTestSuite and deleted in TearDownTestSuite, so every test reuses the same
    // port and certificate.
    static ScriptedServer* server_;
};
ScriptedServer* UpdateCheck::server_ = nullptr;

// Builds a script entry holding a status and a body; other keys (body_size, headers, close_after,
// head_only) are written out by hand where a case needs them.
Json reply(int status, const std::string& body) { return Json{{"status", status}, {"body", body}}; }

TEST_F(UpdateCheck, RequestCarriesTimeAndUserAgent) {
    server_->script({{kManifestPath, reply(200, R"({"version":"1.2.0","notes":"n","downloads":{"linux":"https://pemtra.cn/a.deb"}})")}});
    // The two clock reads bracket the fetch, so the t value in the query must lie between them in
    // whole seconds.
    const auto before = static_cast<long long>(unix_now_secs());
    auto info = fetch_remote_manifest("1.0.0");
    const auto after = static_cast<long long>(unix_now_secs());
    ASSERT_TRUE(info.ok()) << info.error();
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string target = requests[0]["target"];
    const std::string prefix = std::string(kManifestPath) + "?t=";
    ASSERT_TRUE(target.starts_with(prefix)) << target;
    const long long t = std::stoll(target.substr(prefix.size()));
    // Round-tripping through to_string rejects forms that stoll would accept: for "0123", stoll
    // gives 123, which prints back as "123", so the comparison fails.
    EXPECT_EQ(std::to_string(t), target.substr(prefix.size()));
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    EXPECT_EQ(ScriptedServer::header(requests[0], "User-Agent"), "quorvelin-update-check");
    EXPECT_EQ(ScriptedServer::header(requests[0], "Referer"), "");
    EXPECT_EQ(ScriptedServer::header(requests[0], "Accept"), "");  // no header of libcurl's own
    // Together with the empty Accept and Referer checks, this count shows that no header beyond
    // the two named ones reaches the server.
    EXPECT_EQ(requests[0]["headers"].size(), 2u) << requests[0]["headers"].dump();  // Host and User-Agent
    // The Host header carries the manifest URL's host name plus the server's port, so the request
    // used the name from the URL and not a bare loopback address.
    EXPECT_EQ(requests[0]["host"], "www.pemtra.localhost:" + std::to_string(server_->port()));
}

// The check is run with " 1.0.0\n"; each expected outcome shows currentVersion as "1.0.0", so the
// running version is trimmed.
TEST_F(UpdateCheck, Table) {
    const std::string page = server_->url("www.pemtra.localhost", "/tessaron/quorvelin.html");
    struct Case {
        Json reply;
        std::string outcome;  // the UpdateInfo JSON, or the error text
        bool ok;
    };
    // The cases show these rules. Version and linux address are trimmed, but the leading v is
    // kept. The mac and win entries are ignored, so the expected outcomes assume the linux entry
    // is chosen. An equal version gives hasUpdate false. The array form reads like the object
    // form. Any non-200 status fails, even with a valid body (503). A body_size of 5 << 20, which
    // is 5,242,880 bytes, is refused as too large. A 301 is reported, not followed.
    const Case cases[] = {
        {reply(200, R"({"version":" v1.3.0 ","notes":"新版本","pageUrl":"https://p/","downloads":{"mac":"https://m/a.dmg","linux":" https://pemtra.cn/a.deb "}})"),
         R"({"currentVersion":"1.0.0","latestVersion":"v1.3.0","hasUpdate":true,"notes":"新版本","pageUrl":"https://p/","downloadUrl":"https://pemtra.cn/a.deb"})",
         true},
        {reply(200, R"({"version":"1.0.0","downloads":{"mac":"https://m/a.dmg","win":"https://w/a.exe"}})"),
         R"({"currentVersion":"1.0.0","latestVersion":"1.0.0","hasUpdate":false,"notes":"","pageUrl":")" + page +
             R"(","downloadUrl":""})",
         true},
        {reply(200, R"(["2.0.0","","",["","","https://pemtra.cn/b.deb"]])"),
         R"({"currentVersion":"1.0.0","latestVersion":"2.0.0","hasUpdate":true,"notes":"","pageUrl":")" + page +
             R"(","downloadUrl":"https://pemtra.cn/b.deb"})",
         true},
        {reply(404, "missing"), "读取版本失败 HTTP 404 Not Found", false},
        {reply(503, R"({"version":"9.9.9"})"), "读取版本失败 HTTP 503 Service Unavailable", false},
        {reply(200, R"({"notes":"x"})"), "版本信息格式错误：missing field `version`", false},
        {reply(200, R"({"version":""})"), "版本信息格式错误：invalid value: string \"\", expected a non-empty version", false},
        {reply(200, R"({"version":"1.1.0","version":"1.2.0"})"), "版本信息格式错误：duplicate field `version`", false},
        {reply(200, R"({"version":1.1})"), "版本信息格式错误：invalid type: floating point `1.1`, expected a string", false},
        {Json{{"status", 200}, {"body_size", 5 << 20}}, "版本信息格式错误：响应内容过大", false},
        {Json{{"status", 301}, {"headers", Json::array({Json::array({"Location", "https://other.localhost/x"})})}},
         "读取版本失败 HTTP 301 Moved Permanently", false},
    };
    for (const Case& c : cases) {
        server_->script({{kManifestPath, c.reply}});
        auto info = fetch_remote_manifest(" 1.0.0\n");
        // On failure, the message shows the scripted reply and the error text; info tests true
        // exactly when ok() does.
        ASSERT_EQ(info.ok(), c.ok) << c.reply.dump() << ": " << (info ? "" : info.error());
        EXPECT_EQ(info ? write_json(update_info_json(*info)) : info.error(), c.outcome);
        // Exactly one request per case, so neither the redirect nor an error status leads to a
        // second request.
        EXPECT_EQ(server_->requests().size(), 1u);
    }

    // A body that is not JSON counts as a format error, and its detail starts with the parser's
    // "parse error".
    server_->script({{kManifestPath, reply(200, "<html>")}});
    auto not_json = fetch_remote_manifest("1.0.0");
    ASSERT_FALSE(not_json.ok());
    EXPECT_TRUE(not_json.error().starts_with("版本信息格式错误：parse error")) << not_json.error();

    // The connection ends partway through a 500-byte body of blanks; a cut-off body is reported
    // with the format-error prefix, not as a connection failure.
    server_->script({{kManifestPath, Json{{"status", 200}, {"body", std::string(500, ' ')}, {"close_after", 20}}}});
    auto cut = fetch_remote_manifest("1.0.0");
    ASSERT_FALSE(cut.ok());
    EXPECT_TRUE(cut.error().starts_with("版本信息格式错误：")) << cut.error();

    // The head arrives and not one byte of the body: the reply was there, its body unreadable.
    for (const double stall : {0.0, 0.5}) {
        // Both head_only values must give the same kind of error, a format error.
        server_->script({{kManifestPath, Json{{"status", 200}, {"body", R"({"version":"9.0.0"})"}, {"head_only", stall}}}});
        auto stalled = fetch_remote_manifest("1.0.0");
        ASSERT_FALSE(stalled.ok());
        EXPECT_TRUE(stalled.error().starts_with("版本信息格式错误：")) << stalled.error();
        // The error must carry some detail after the prefix, not the bare prefix alone.
        EXPECT_GT(stalled.error().size(), std::string("版本信息格式错误：").size());
    }
}

// Each body stays under the size limit, so it reaches the parser. The parser's error quotes part
// of the body, and the test checks that the quote is shortened and marked with an ellipsis.
TEST_F(UpdateCheck, HostileManifestsGiveBoundedErrors) {
    const std::string huge(3'000'000, 'x');
    const std::string key(1'500'000, 'x');  // twice within the 4 MB a manifest may take
    const std::string prefix = "版本信息格式错误：";
    const struct {
        const char* what;
        std::string body;
        std::string starts;  // after the prefix
    } cases[] = {
        {"cut off inside a string", R"({"version": ")" + huge, "parse error at line 1, column "},
        {"a string where a record belongs", R"({"version": "1.0.0", "downloads": ")" + huge + R"("})",
         "invalid type: string \"xxxx"},
        {"a huge key twice", R"({"version": "1.0.0", ")" + key + R"(": 1, ")" + key + R"(": 2})",
         "duplicate field `xxxx"},
        {"a version of blanks", R"({"version": ")" + std::string(3'000'000, ' ') + R"("})",
         "invalid value: string \"    "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server_->script({{kManifestPath, reply(200, c.body)}});
        auto info = fetch_remote_manifest("1.0.0");
        ASSERT_FALSE(info.ok());
        const std::string& error = info.error();
        EXPECT_TRUE(error.starts_with(prefix + c.starts)) << error.substr(0, 200);
        // The bound leaves room for at most two quoted pieces of kQuotedTextChars each, plus the
        // prefix and the parser's fixed words; a full quote of a 3,000,000-byte string would be
        // far above it.
        EXPECT_LT(error.size(), 2 * kQuotedTextChars + 200) << error.substr(0, 200);
        EXPECT_NE(error.find("…"), std::string::npos) << error.substr(0, 200);
    }
    // The unfinished string is the last thing the reader saw: the text ends with the cut.
    server_->script({{kManifestPath, reply(200, cases[0].body)}});
    EXPECT_TRUE(fetch_remote_manifest("1.0.0").error().ends_with("…"));
}

TEST_F(UpdateCheck, UnreachableServer) {
    // With the manifest pointed at a port where nothing listens, the request never gets a reply.
    setenv("QUORVELIN_UPDATE_MANIFEST_URL",
           ("https://www.pemtra.localhost:" + std::to_string(test::closed_loopback_port()) + kManifestPath).c_str(), 1);
    auto info = fetch_remote_manifest("1.0.0");
    ASSERT_FALSE(info.ok());
    // A connection failure gets its own prefix, separate from the status and format errors, and
    // still carries a detail after it.
    EXPECT_TRUE(info.error().starts_with("无法连接更新服务器：")) << info.error();
    EXPECT_GT(info.error().size(), std::string("无法连接更新服务器：").size());
}

// The same check run by name through the command dispatcher, with an empty argument object.
TEST_F(UpdateCheck, Command) {
    server_->script({{kManifestPath, reply(200, R"({"version":"1.0.1","notes":"x"})")}});
    CommandEnv env;
    const CommandReply reply = test::call_command("check_app_update", Json::object(), env);
    ASSERT_TRUE(reply.ok) << reply.body;
    // The reply body is the same UpdateInfo JSON the fetch tests write. The manifest has no
    // pageUrl and no downloads, so pageUrl falls back to the product page and downloadUrl is
    // empty.
    EXPECT_EQ(reply.body, R"({"currentVersion":"1.0.0","latestVersion":"1.0.1","hasUpdate":true,"notes":"x","pageUrl":")" +
                              server_->url("www.pemtra.localhost", "/tessaron/quorvelin.html") + R"(","downloadUrl":""})");
}

}  // namespace
}  // namespace quorvelin
