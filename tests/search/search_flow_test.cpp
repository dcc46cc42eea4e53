// The place search against a local HTTPS server that records every request.

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/dispatcher.h"
#include "common/json_write.h"
#include "common/quoted_text.h"
#include "fixtures/command_call.h"
#include "fixtures/free_port.h"
#include "fixtures/scripted_server.h"
#include "search/tianditu_search.h"

namespace quorvelin {
namespace {

using test::ScriptedServer;

class SearchFlow : public ::testing::Test {
protected:
    // One server serves the whole suite; setenv with overwrite 1 points every client at its CA.
    static void SetUpTestSuite() {
        server_ = new ScriptedServer();
        setenv("QUORVELIN_CA_FILE", server_->ca_file().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // Reset before each test because FailedRequestIsAMessage points the base at a closed port.
    void SetUp() override { setenv("QUORVELIN_TIANDITU_API_BASE", server_->url("api.localhost").c_str(), 1); }

    static ScriptedServer* server_;
};
ScriptedServer* SearchFlow::server_ = nullptr;

// The {status, body} shape that script() takes for a route.
Json reply(int status, const std::string& body) { return Json{{"status", status}, {"body", body}}; }

const char* kPlaces = R"({"pois":[{"name":"故宫博物院","address":"北京市东城区景山前街4号","lonlat":"116.397026,39.918058"}],"msg":"ok"})";

TEST_F(SearchFlow, ExactRequestAndHeaders) {
    server_->script({{"/v2/search", reply(200, kPlaces)}});
    // Spaces and an ideographic space around the keyword, and spaces around the key, are all
    // trimmed: the target below carries the keyword alone and tk=K. The count 3 becomes "count":3
    // in postStr.
    auto result = search_tianditu(SearchRequest{"  故宫\u3000", " K ", 3u});
    ASSERT_TRUE(result.ok()) << result.error();
    // "lonlat" text splits into numeric lon and lat, and the message is empty even though msg was
    // "ok".
    EXPECT_EQ(write_json(search_result_json(*result)),
              R"({"places":[{"name":"故宫博物院","address":"北京市东城区景山前街4号","lon":116.397026,"lat":39.918058}],"message":""})");
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);  // places on the first request: no geocoder
    const Json& r = requests[0];
    EXPECT_EQ(r["method"], "GET");
    EXPECT_EQ(r["host"], "api.localhost:" + std::to_string(server_->port()));
    // postStr is JSON with its keys in sorted order, percent-encoded as a whole; the key is
    // appended last, as given after trimming.
    EXPECT_EQ(r["target"],
              "/v2/search?postStr=%7B%22count%22%3A3%2C%22keyWord%22%3A%22%E6%95%85%E5%AE%AB%22%2C%22level%22%3A12%2C%"
              "22mapBound%22%3A%22-180%2C-90%2C180%2C90%22%2C%22queryType%22%3A1%2C%22start%22%3A0%7D&type=query&tk=K");
    EXPECT_EQ(ScriptedServer::header(r, "User-Agent"),
              "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) QuorVelinTile/0.1");
    EXPECT_EQ(ScriptedServer::header(r, "Referer"), "http://127.0.0.1:1420/");
    EXPECT_EQ(ScriptedServer::header(r, "Origin"), "http://127.0.0.1:1420");
    // header() yields "" for a header that is absent.
    EXPECT_EQ(ScriptedServer::header(r, "Accept"), "");  // no header of libcurl's own
    EXPECT_EQ(r["headers"].size(), 4u) << r["headers"].dump();  // Host and the three above
}

TEST_F(SearchFlow, GeocoderRequest) {
    server_->script({{"/v2/search", reply(200, R"({"msg":"ok","count":"0"})")},
                     {"/geocoder", reply(200, R"({"msg":"ok","location":{"lon":"116.39","lat":"39.9","keyWord":"天安门"}})")}});
    // With no count, postStr carries 10, as the target check below shows.
    auto result = search_tianditu(SearchRequest{"天安门", "K", std::nullopt});
    ASSERT_TRUE(result.ok()) << result.error();
    // The geocoder's string lon/lat become numbers and its keyWord becomes the name, with an empty
    // address.
    EXPECT_EQ(write_json(search_result_json(*result)),
              R"({"places":[{"name":"天安门","address":"","lon":116.39,"lat":39.9}],"message":""})");
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0]["target"].get<std::string>().find("%22count%22%3A10%2C"), std::string::npos);
    EXPECT_EQ(requests[1]["target"], "/geocoder?ds=%7B%22keyWord%22%3A%22%E5%A4%A9%E5%AE%89%E9%97%A8%22%7D&tk=K");
    EXPECT_EQ(ScriptedServer::header(requests[1], "Referer"), "http://127.0.0.1:1420/");
    EXPECT_EQ(ScriptedServer::header(requests[1], "Origin"), "http://127.0.0.1:1420");
}

TEST_F(SearchFlow, Table) {
    const std::string quota = "天地图 Key 已限流或日配额用尽（超限）。若使用内置体验 Key，请改填自己的天地图 Key。";
    struct Case {
        const char* what;
        Json search;
        Json geocoder;  // null: no route (404 "no route")
        bool geocoder_asked;
        std::string message;
        std::size_t places;
    };
    const std::string redirect_target = server_->url("other.localhost", "/v2/search");
    // A null geocoder leaves that route out. The 403 rows with codes 301007 and 301012 map to
    // fixed messages without asking the geocoder, and the second of them appends the resolve text.
    // A 429 with code 302010 still asks the geocoder, whose places, when it has any, clear the
    // message. The other rows show the fallback of the search msg, then the geocoder msg, then a
    // default text.
    const Case cases[] = {
        {"whitelist refusal", reply(403, R"({"code":301007,"msg":"来源不符","resolve":""})"), reply(200, kPlaces), false,
         "天地图域名白名单不匹配（来源不符）。请在控制台为该浏览器端 Key 添加：127.0.0.1（开发）以及 app（打包后）。", 0},
        {"referer refusal", reply(403, R"({"code":301012,"msg":"m","resolve":"检查"})"), reply(200, kPlaces), false,
         "Key 类型为浏览器端，需带合法 Referer。本应用已按 127.0.0.1 请求；若仍失败请检查控制台域名白名单。检查", 0},
        {"rights refusal", reply(200, R"({"msg":"无权限访问"})"), reply(200, kPlaces), false, "无权限访问", 0},
        {"quota, geocoder finds nothing", reply(429, R"({"code":302010,"msg":"超限"})"), reply(200, R"({"msg":"ok"})"),
         true, quota, 0},
        {"quota, geocoder rescues", reply(429, R"({"code":302010,"msg":"超限"})"), reply(200, kPlaces), true, "", 1},
        {"server error, not JSON", reply(500, "<html>busy</html>"), reply(200, R"({"msg":"ok"})"), true,
         "搜索接口 HTTP 500 Internal Server Error", 0},
        {"not JSON", reply(200, "<html>"), reply(502, "x"), true, "搜索返回无法解析", 0},
        {"nothing found twice", reply(200, R"({"msg":"ok"})"), reply(200, R"({"msg":"none"})"), true, "ok", 0},
        {"empty msg, geocoder without msg", reply(200, R"({"msg":""})"), reply(200, R"({"message":"x"})"), true,
         "未找到结果", 0},
        {"empty msg, geocoder msg", reply(200, R"({"msg":""})"), reply(200, R"({"msg":"无结果"})"), true, "无结果", 0},
        {"empty msg, geocoder fails", reply(200, R"({"msg":""})"), reply(500, "down"), true,
         "搜索接口 HTTP 500 Internal Server Error", 0},
        {"message key", reply(200, R"({"message":"m","count":0})"), reply(200, "not json"), true, "m", 0},
        {"msg not text", reply(200, R"({"msg":5})"), reply(200, "[]"), true, "未找到结果", 0},
        {"redirect not followed",
         Json{{"status", 302}, {"headers", Json::array({Json::array({"Location", redirect_target})})}, {"body", ""}},
         reply(200, R"({"msg":"ok"})"), true, "搜索接口 HTTP 302 Found", 0},
    };
    for (const Case& c : cases) {
        Json routes = {{"/v2/search", c.search}};
        // Leaving the key out makes the server answer 404 for /geocoder.
        if (!c.geocoder.is_null()) routes["/geocoder"] = c.geocoder;
        server_->script(routes);
        auto result = search_tianditu(SearchRequest{"故宫", "K", 5u});
        ASSERT_TRUE(result.ok()) << c.what << ": " << result.error();
        EXPECT_EQ(result->message, c.message) << c.what;
        EXPECT_EQ(result->places.size(), c.places) << c.what;
        const auto requests = server_->requests();
        // The request count shows whether the geocoder fallback ran.
        ASSERT_EQ(requests.size(), c.geocoder_asked ? 2u : 1u) << c.what;
        for (const Json& r : requests) {
            // Every request went to api.localhost, so the 302 to other.localhost was never
            // followed.
            EXPECT_EQ(r["host"], "api.localhost:" + std::to_string(server_->port())) << c.what;
        }
        if (c.geocoder_asked) {
            EXPECT_EQ(requests[1]["path"], "/geocoder") << c.what;
        }
    }
}

TEST_F(SearchFlow, UnreadableBodyFailsTheCommand) {
    // The reply states 1000 bytes and the connection closes after 10: no geocoder request.
    server_->script({{"/v2/search", Json{{"status", 200}, {"body", std::string(1000, 'x')}, {"close_after", 10}}}});
    auto truncated = search_tianditu(SearchRequest{"故宫", "K", std::nullopt});
    ASSERT_FALSE(truncated.ok());
    EXPECT_FALSE(truncated.error().empty());
    EXPECT_EQ(server_->requests().size(), 1u);

    // The head arrives and then no byte of the body: unreadable as well, no geocoder request.
    for (const double stall : {0.0, 0.5}) {
        server_->script({{"/v2/search", Json{{"status", 200}, {"body", kPlaces}, {"head_only", stall}}},
                         {"/geocoder", reply(200, kPlaces)}});
        auto stalled = search_tianditu(SearchRequest{"故宫", "K", std::nullopt});
        ASSERT_FALSE(stalled.ok());
        EXPECT_FALSE(stalled.error().empty());
        EXPECT_EQ(server_->requests().size(), 1u);
    }

    // A body far larger than any search reply is not read whole.
    server_->script({{"/v2/search", Json{{"status", 200}, {"body_size", 6 << 20}}}});
    auto huge = search_tianditu(SearchRequest{"故宫", "K", std::nullopt});
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error(), "response body too large");
}

TEST_F(SearchFlow, FailedRequestIsAMessage) {
    // A transport failure becomes an ok result whose message starts with the fixed prefix and
    // holds more detail after it.
    const int port = test::closed_loopback_port();
    setenv("QUORVELIN_TIANDITU_API_BASE", ("https://api.localhost:" + std::to_string(port)).c_str(), 1);
    auto result = search_tianditu(SearchRequest{"故宫", "K", std::nullopt});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(result->places.empty());
    EXPECT_TRUE(result->message.starts_with("搜索请求失败: ")) << result->message;
    EXPECT_GT(result->message.size(), std::string("搜索请求失败: ").size());
}

TEST_F(SearchFlow, KeyNeverInReplyOrError) {
    const std::string key = "Zq7Kx93mPw2Lr8Tv";
    const Json echo_key = reply(403, R"({"code":40001,"msg":"tk=)" + key + R"( 无效","resolve":")" + key + R"("})");
    const Json echo_place = reply(200, R"({"pois":[{"name":")" + key + R"(","address":"a )" + key + R"(","lonlat":"1,2"}]})");
    const Json truncated = Json{{"status", 200}, {"body", std::string(1000, 'x')}, {"close_after", 10}};
    // The key comes back in msg and resolve, in a place's name and address, and in a geocoder
    // error, along with a truncated body; whether the outcome is a result or an error, its text
    // must not contain the key.
    for (const Json& search : {echo_key, echo_place, truncated}) {
        server_->script({{"/v2/search", search}, {"/geocoder", reply(500, R"({"msg":")" + key + R"("})")}});
        auto result = search_tianditu(SearchRequest{"故宫", key, std::nullopt});
        const std::string text = result ? write_json(search_result_json(*result)) : result.error();
        EXPECT_EQ(text.find(key), std::string::npos) << text;
        // The key itself did reach the service.
        ASSERT_FALSE(server_->requests().empty());
        // The key still went out as the last query parameter.
        EXPECT_TRUE(server_->requests()[0]["target"].get<std::string>().ends_with("&tk=" + key));
    }
}

TEST_F(SearchFlow, HugeServiceMessagesAreBounded) {
    const std::string key = "Zq7Kx93mPw2Lr8Tv";
    const std::string huge(3'000'000, 'x');
    // The key stands across the place of the cut: it is blanked first, so no piece of it shows.
    const std::string key_at_cut = std::string(kQuotedTextChars - 6, 'x') + key + huge;
    const struct {
        const char* what;
        Json search;
        std::string starts;
    } cases[] = {
        {"msg of a reply without places", reply(200, Json{{"msg", huge}}.dump()), "xxxx"},
        {"message of a reply without places", reply(200, Json{{"message", huge}}.dump()), "xxxx"},
        {"service error", reply(403, Json{{"code", 40001}, {"msg", huge}}.dump()), "天地图：xxxx"},
        {"quota refusal", reply(429, Json{{"code", 302010}, {"msg", "m"}, {"resolve", huge}}.dump()),
         "天地图 Key 已限流或日配额用尽（m）"},
        {"key at the cut", reply(200, Json{{"msg", key_at_cut}}.dump()), "xxxx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server_->script({{"/v2/search", c.search}, {"/geocoder", reply(200, "{}")}});
        auto result = search_tianditu(SearchRequest{"故宫", key, std::nullopt});
        ASSERT_TRUE(result.ok()) << result.error().substr(0, 200);
        const std::string& message = result->message;
        EXPECT_TRUE(message.starts_with(c.starts)) << message.substr(0, 200);
        // The 3,000,000-character messages are cut, so the result stays bounded and ends with an
        // ellipsis.
        EXPECT_LE(message.size(), 4 * kQuotedTextChars) << message.substr(0, 200);
        EXPECT_TRUE(message.ends_with("…")) << message.substr(0, 200);
        // Checking the first six characters matches the six of the key that lie before the cut
        // point.
        EXPECT_EQ(message.find(key.substr(0, 6)), std::string::npos);
    }
}

TEST_F(SearchFlow, ArgumentRulesSendNothing) {
    server_->script({{"/v2/search", reply(200, kPlaces)}});
    struct Case {
        SearchRequest request;
        const char* error;
    };
    // Whitespace of any kind, including tab and the ideographic space, counts as empty. The
    // keyword is checked before the key: the first row also has an empty key, yet it gets the
    // keyword error.
    const Case cases[] = {
        {{" \t\u3000", "", std::nullopt}, "请输入搜索关键词"},
        {{"", "K", std::nullopt}, "请输入搜索关键词"},
        {{"故宫", " \n", std::nullopt}, "请先在设置中填写天地图 Key"},
    };
    for (const Case& c : cases) {
        auto result = search_tianditu(c.request);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
    }
    // A refused argument sends no request at all.
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(SearchFlow, Command) {
    server_->script({{"/v2/search", reply(200, kPlaces)}});
    CommandEnv env;
    // The array form is [keyword, key, count]; a count of 0 shows up as 1 in postStr, as checked
    // below.
    const CommandReply ok = test::call_command("search_tianditu", Json::parse(R"({"req":["故宫","K",0]})"), env);
    ASSERT_TRUE(ok.ok) << ok.body;
    EXPECT_EQ(ok.body,
              R"({"places":[{"name":"故宫博物院","address":"北京市东城区景山前街4号","lon":116.397026,"lat":39.918058}],"message":""})");
    EXPECT_NE(server_->requests().at(0)["target"].get<std::string>().find("%22count%22%3A1%2C"), std::string::npos);

    const CommandReply missing = test::call_command("search_tianditu", Json::object(), env);
    EXPECT_EQ(missing.body, "invalid args `req` for command `search_tianditu`: command search_tianditu missing required key req");
    const CommandReply short_array = test::call_command("search_tianditu", Json::parse(R"({"req":["故宫","K"]})"), env);
    EXPECT_EQ(short_array.body,
              "invalid args `req` for command `search_tianditu`: invalid length 2, expected struct SearchRequest with 3 elements");
    // The object form parses without a count, and then the blank keyword rule refuses it.
    const CommandReply blank = test::call_command("search_tianditu", Json::parse(R"({"req":{"keyword":" ","tk":""}})"), env);
    EXPECT_FALSE(blank.ok);
    EXPECT_EQ(blank.body, "请输入搜索关键词");
}

}  // namespace
}  // namespace quorvelin
