// The pure parts of the place search: the argument, the request query, the reply parsing and
// the messages of refused requests.

#include <gtest/gtest.h>

#include <cmath>

#include "common/json_write.h"
#include "search/search_reply.h"
#include "search/search_request.h"

namespace quorvelin {
namespace {

// Each row is JSON text with either the reader's expected error message or the keyword and count
// it must yield. The reader takes an object with named keys or an array of exactly three elements
// in keyword, token, count order. An absent count and a null count both read as no count, and
// unknown keys are ignored. A two-element array fails on its length, even though its missing count
// could have been null.
TEST(SearchRequestReader, ObjectAndArrayForms) {
    struct Case {
        const char* json;
        const char* error;  // empty: read
        const char* keyword;
        std::optional<std::uint32_t> count;
    };
    const Case cases[] = {
        {R"({"keyword":"a","tk":"k"})", "", "a", std::nullopt},
        {R"({"keyword":"a","tk":"k","count":null,"other":1})", "", "a", std::nullopt},
        {R"({"keyword":"a","tk":"k","count":15})", "", "a", 15u},
        {R"(["a","k",null])", "", "a", std::nullopt},
        {R"(["a","k",3])", "", "a", 3u},
        {R"(["a","k"])", "invalid length 2, expected struct SearchRequest with 3 elements", "", std::nullopt},
        {R"(["a","k",3,4])", "invalid length 4, expected fewer elements in array", "", std::nullopt},
        {R"({"tk":"k"})", "missing field `keyword`", "", std::nullopt},
        {R"({"keyword":"a"})", "missing field `tk`", "", std::nullopt},
        {R"({"keyword":"a","tk":"k","count":-1})", "invalid value: integer `-1`, expected u32", "", std::nullopt},
        {R"({"keyword":"a","tk":"k","count":1.5})", "invalid type: floating point `1.5`, expected u32", "", std::nullopt},
        {R"({"keyword":5,"tk":"k"})", "invalid type: integer `5`, expected a string", "", std::nullopt},
    };
    for (const Case& c : cases) {
        auto r = read_search_request(Json::parse(c.json));
        // A row is an error row when its error text has at least one character. The message is
        // then compared whole, so rewording any reader message fails here.
        if (*c.error != '\0') {
            ASSERT_FALSE(r.ok()) << c.json;
            EXPECT_EQ(r.error(), c.error) << c.json;
        } else {
            // On an unexpected failure, the reader's own message is printed next to the input.
            ASSERT_TRUE(r.ok()) << c.json << ": " << r.error();
            EXPECT_EQ(r->keyword, c.keyword);
            // The count is compared as an optional, so no count and a count of 0 are different
            // results.
            EXPECT_EQ(r->count, c.count) << c.json;
        }
    }
}

// No count gives 10, and any given count is clamped into 1..50. For example, 0 becomes 1, while 51
// and the largest 32-bit value both become 50.
TEST(SearchRequestQuery, CountRulesAndExactQuery) {
    EXPECT_EQ(effective_search_count(std::nullopt), 10u);
    EXPECT_EQ(effective_search_count(0u), 1u);
    EXPECT_EQ(effective_search_count(1u), 1u);
    EXPECT_EQ(effective_search_count(50u), 50u);
    EXPECT_EQ(effective_search_count(51u), 50u);
    EXPECT_EQ(effective_search_count(4294967295u), 50u);

    // The postStr value is the percent-encoded JSON of the request, with the count, the keyword's
    // UTF-8 bytes as %XX escapes, and fixed search fields. The type and token parameters follow
    // it.
    EXPECT_EQ(place_search_query("故宫", 3, "K"),
              "postStr=%7B%22count%22%3A3%2C%22keyWord%22%3A%22%E6%95%85%E5%AE%AB%22%2C%22level%22%3A12%2C%22mapBound%"
              "22%3A%22-180%2C-90%2C180%2C90%22%2C%22queryType%22%3A1%2C%22start%22%3A0%7D&type=query&tk=K");
    // The space in the keyword becomes %20, not +. The token's slash, plus and equals signs are
    // escaped too, so such a token arrives unchanged.
    EXPECT_EQ(geocoder_query("a b", "k/+="), "ds=%7B%22keyWord%22%3A%22a%20b%22%7D&tk=k%2F%2B%3D");
    // Only letters, digits and - . _ ~ stay as they are. Every other byte becomes %XX with
    // uppercase hex, including the space, the sub-delimiters, DEL and bytes above 0x7F.
    EXPECT_EQ(percent_encode("AZaz09-._~ !*'()&\x7f\xff"), "AZaz09-._~%20%21%2A%27%28%29%26%7F%FF");
}

// A number must fill the whole text. It has an optional sign, digits on at least one side of the
// point, and an optional exponent with digits. A blank at either end, a hex prefix, a comma, a
// doubled sign, a lone point or a bare e gives nothing. Values out of range still count as
// numbers: 1e400 gives HUGE_VAL and 1e-400 gives 0.
TEST(SearchCoordinates, TextRule) {
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    const Case cases[] = {
        {"116.4", 116.4},  {"-39.9", -39.9}, {"+1", 1.0},       {"1.", 1.0},          {".5", 0.5},
        {"1e2", 100.0},    {"1E-1", 0.1},    {"2.5e+1", 25.0},  {"", std::nullopt},   {" 1", std::nullopt},
        {"1 ", std::nullopt}, {".", std::nullopt}, {"1e", std::nullopt}, {"0x10", std::nullopt},
        {"1,5", std::nullopt}, {"--1", std::nullopt}, {"abc", std::nullopt}, {"1e400", HUGE_VAL},
        {"1e-400", 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(coordinate_from_text(c.text), c.value) << c.text;
    }
    // Infinity and NaN spellings are accepted with any letter case and sign. Callers that need a
    // finite coordinate must check for it, as the reply parsing below does.
    for (const char* t : {"inf", "-Infinity", "INF", "+infinity"}) EXPECT_TRUE(std::isinf(*coordinate_from_text(t))) << t;
    for (const char* t : {"nan", "NaN", "-nan"}) EXPECT_TRUE(std::isnan(*coordinate_from_text(t))) << t;
    // A JSON number is taken as it is, and a JSON text goes through coordinate_from_text. Booleans
    // and null give nothing.
    EXPECT_EQ(coordinate_value(Json::parse("116")), 116.0);
    EXPECT_EQ(coordinate_value(Json::parse("\"39.9\"")), 39.9);
    EXPECT_EQ(coordinate_value(Json::parse("true")), std::nullopt);
    EXPECT_EQ(coordinate_value(Json::parse("null")), std::nullopt);
}

// Passes the places through the result writer and keeps only its places array. Each row therefore
// pins the exact JSON text, including field order and whole numbers printed as 1.0.
std::string places_text(const std::vector<Place>& places) {
    return write_json(search_result_json(SearchResult{places, ""})["places"]);
}

TEST(SearchReplyParsing, Table) {
    struct Case {
        const char* reply;
        const char* places;
    };
    const Case cases[] = {
        // pois in array order, no location
        {R"({"pois":[{"name":"故宫博物院","address":"景山前街4号","lonlat":"116.397,39.918"},
                     {"name":"B","address":"b","lonlat":"1,2"}]})",
         R"([{"name":"故宫博物院","address":"景山前街4号","lon":116.397,"lat":39.918},{"name":"B","address":"b","lon":1.0,"lat":2.0}])"},
        // an empty name takes the address; a blank after the comma is trimmed
        {R"({"pois":[{"name":"","address":"A","lonlat":"116.4, 39.9"}]})",
         R"([{"name":"A","address":"A","lon":116.4,"lat":39.9}])"},
        // one part only: nothing, the numeric keys are not tried
        {R"({"pois":[{"name":"x","lonlat":"116.4","lon":1,"lat":2}]})", "[]"},
        // a part that is no number: nothing
        {R"({"pois":[{"name":"x","lonlat":"116.4,abc","lon":1,"lat":2}]})", "[]"},
        // parts after the second are ignored; lonLat is the second spelling
        {R"({"pois":[{"name":"x","lonLat":"1,2,zzz"}]})", R"([{"name":"x","address":"","lon":1.0,"lat":2.0}])"},
        // lon number, lat text
        {R"({"pois":[{"name":"x","lon":116.4,"lat":"39.9"}]})", R"([{"name":"x","address":"","lon":116.4,"lat":39.9}])"},
        // lat missing
        {R"({"pois":[{"name":"x","lon":116.4}]})", "[]"},
        // a lonlat that is not a text falls back to lon/lat
        {R"({"pois":[{"name":"x","lonlat":[1,2],"lon":3,"lat":4}]})", R"([{"name":"x","address":"","lon":3.0,"lat":4.0}])"},
        // hotPointID and adminName stand in only for absent keys
        {R"({"pois":[{"hotPointID":"H","adminName":"北京","lonlat":"1,2"},{"name":5,"hotPointID":"H","address":null,"adminName":"z","lonlat":"3,4"}]})",
         R"([{"name":"H","address":"北京","lon":1.0,"lat":2.0},{"name":"","address":"","lon":3.0,"lat":4.0}])"},
        // keys in order pois, suggests, area, statistics; objects taken whole; other values nothing
        {R"({"statistics":{"name":"S","lonlat":"7,8"},"area":[{"name":"A","lonlat":"5,6"}],"suggests":[{"name":"G","lonlat":"3,4"}],"pois":"x"})",
         R"([{"name":"G","address":"","lon":3.0,"lat":4.0},{"name":"A","address":"","lon":5.0,"lat":6.0},{"name":"S","address":"","lon":7.0,"lat":8.0}])"},
        // items that are not objects add nothing
        {R"({"pois":[1,"a",null,[1]]})", "[]"},
        // only location: named by the root msg
        {R"({"msg":"ok","location":{"lon":"116.39","lat":"39.9"}})",
         R"([{"name":"ok","address":"","lon":116.39,"lat":39.9}])"},
        // location keyWord first; a keyWord that is no text gives the fixed name
        {R"({"msg":"ok","location":{"keyWord":"天安门","lon":1,"lat":2}})", R"([{"name":"天安门","address":"","lon":1.0,"lat":2.0}])"},
        {R"({"msg":"ok","location":{"keyWord":7,"lon":1,"lat":2}})", R"([{"name":"地理编码结果","address":"","lon":1.0,"lat":2.0}])"},
        {R"({"location":{"lon":1,"lat":2}})", R"([{"name":"地理编码结果","address":"","lon":1.0,"lat":2.0}])"},
        {R"({"location":{"lon":1}})", "[]"},
        {R"({"location":[1,2]})", "[]"},
        // coordinates that are not finite are dropped
        {R"({"pois":[{"name":"x","lonlat":"inf,1"},{"name":"y","lon":"nan","lat":1},{"name":"z","lonlat":"1e400,1"}],"location":{"lon":"-infinity","lat":1}})",
         "[]"},
        // not an object
        {R"([{"name":"x","lonlat":"1,2"}])", "[]"},
    };
    // A reply whose root is not an object yields an empty list, not an error, as the last row
    // shows.
    for (const Case& c : cases) {
        EXPECT_EQ(places_text(parse_search_response(Json::parse(c.reply))), c.places) << c.reply;
    }
}

// A body that is not a JSON object gives the generic line with the status and its reason phrase,
// and 599 has no phrase. Known codes get their own advice with msg in brackets, even when msg is
// absent. Code 302010 drops a resolve that is not text. Other codes show msg and the code. A code
// that is not a plain integer prints as 0: 301007.0, "301007" and the largest unsigned 64-bit
// value all do. A msg that is not text under an unknown code falls back to the generic line.
TEST(SearchHttpError, Table) {
    struct Case {
        long status;
        const char* body;
        const char* message;
    };
    const Case cases[] = {
        {500, "<html>oops</html>", "搜索接口 HTTP 500 Internal Server Error"},
        {404, "", "搜索接口 HTTP 404 Not Found"},
        {599, "x", "搜索接口 HTTP 599 <unknown status code>"},
        {403, R"({"code":301007,"msg":"域名不匹配","resolve":"请检查"})",
         "天地图域名白名单不匹配（域名不匹配）。请在控制台为该浏览器端 Key 添加：127.0.0.1（开发）以及 app.host（打包后）。请检查"},
        {403, R"({"code":301012,"msg":"m","resolve":"R"})",
         "Key 类型为浏览器端，需带合法 Referer。本应用已按 127.0.0.1 请求；若仍失败请检查控制台域名白名单。R"},
        {429, R"({"code":302010,"msg":"超限","resolve":5})",
         "天地图 Key 已限流或日配额用尽（超限）。若使用内置体验 Key，请改填自己的天地图 Key。"},
        {400, R"({"code":-7,"msg":"参数错误","resolve":"r"})", "天地图：参数错误（code -7）r"},
        {400, R"({"code":301007.0,"msg":"m"})", "天地图：m（code 0）"},
        {400, R"({"code":"301007","msg":"m"})", "天地图：m（code 0）"},
        {400, R"({"code":18446744073709551615,"msg":"m"})", "天地图：m（code 0）"},
        {400, R"({"code":301007})",
         "天地图域名白名单不匹配（）。请在控制台为该浏览器端 Key 添加：127.0.0.1（开发）以及 app.host（打包后）。"},
        {502, R"({"code":5,"msg":7})", "搜索接口 HTTP 502 Bad Gateway"},
        {502, R"([1,2])", "搜索接口 HTTP 502 Bad Gateway"},
    };
    for (const Case& c : cases) {
        // The host name given here is the one the whitelist advice tells the user to add.
        EXPECT_EQ(tianditu_http_error(c.status, c.body, "app.host"), c.message) << c.body;
    }
}

// Each invalid sequence becomes U+FFFD (bytes EF BF BD). A truncated two-byte start gives one
// replacement, while an encoded surrogate gives one per byte.
TEST(SearchBodyText, InvalidUtf8BecomesReplacement) {
    EXPECT_EQ(utf8_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_lossy("故宫"), "故宫");
    EXPECT_EQ(utf8_lossy("\xE6\x95"), "\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate is no character
}

}  // namespace
}  // namespace quorvelin
