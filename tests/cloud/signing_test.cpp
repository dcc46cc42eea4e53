// Request signing, encodings, keys and addresses of the publishing code.

#include <string>

#include <gtest/gtest.h>

#include "cloud/cos_upload.h"
#include "cloud/output_upload.h"
#include "cloud/qiniu_upload.h"
#include "cloud/upload_keys.h"
#include "cloud/upload_target.h"
#include "cloud/upload_text.h"
#include "common/base64.h"
#include "common/json_write.h"

namespace quorvelin {
namespace {

std::string base64_url_decode(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned int buffer = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        const auto v = alphabet.find(c);
        if (v == std::string::npos) return "<not url-safe base64>";
        buffer = (buffer << 6) | static_cast<unsigned int>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

TEST(QiniuToken, KnownAnswers) {
    struct Case {
        std::string ak, sk, scope;
        std::uint64_t deadline;
        std::string token;
    };
    const Case cases[] = {
        {"AK", "SK", "bkt", 1700007200, "AK:Z-WN_08jPtIlBGnVryqDc5SzFwc=:eyJkZWFkbGluZSI6MTcwMDAwNzIwMCwic2NvcGUiOiJia3QifQ=="},
        {"AK-test", "SK-test", "my-bucket:maps/site-a/tiles/12/3_4.png", 1700007200,
         "AK-test:PGCZH37xe-t4Vr1Hw8MxHCyeAxU=:"
         "eyJkZWFkbGluZSI6MTcwMDAwNzIwMCwic2NvcGUiOiJteS1idWNrZXQ6bWFwcy9zaXRlLWEvdGlsZXMvMTIvM180LnBuZyJ9"},
    };
    for (const auto& c : cases) EXPECT_EQ(qiniu_upload_token(c.ak, c.sk, c.scope, c.deadline), c.token);

    // The policy is compact with deadline first; the scope is a JSON text with its escapes.
    const std::string token = qiniu_upload_token("a", "s", "b\"桶:k/\\x", 42);
    const std::string policy64 = token.substr(token.rfind(':') + 1);
    EXPECT_EQ(base64_url_decode(policy64), "{\"deadline\":42,\"scope\":\"b\\\"桶:k/\\\\x\"}");
    const std::string signature = token.substr(2, token.rfind(':') - 2);
    EXPECT_EQ(signature.size(), 28u);
    EXPECT_EQ(signature.back(), '=');
}

TEST(CosSignature, KnownAnswers) {
    struct Case {
        std::string key, content_type, signature;
    };
    const Case cases[] = {
        {"maps/site-a/tiles/12/3_4.png", "image/png", "7bcc4469d5c3b7ddafa951b50fd1907e5c02ffa6"},
        // A key with a blank and Chinese characters: the path is signed as text, unencoded.
        {"p/地图 a/index.html", "text/html; charset=utf-8", "f7e3bdc5616557f91b72ce1505f1df0704f334b9"},
    };
    const std::string host = "b-1250000000.cos.ap-guangzhou.myqcloud.com";
    for (const auto& c : cases) {
        const CosSignature s = cos_sign_put("AKIDtest", "SKtest", host, c.key, c.content_type, 1700000000);
        EXPECT_EQ(s.signature, c.signature) << c.key;
        EXPECT_EQ(s.key_time, "1700000000;1700003600");
        EXPECT_EQ(s.authorization,
                  "q-sign-algorithm=sha1&q-ak=AKIDtest&q-sign-time=1700000000;1700003600&q-key-time=1700000000;"
                  "1700003600&q-header-list=content-type;host&q-url-param-list=&q-signature=" +
                      c.signature);
    }
    const CosSignature png = cos_sign_put("id", "key", host, "tiles/a b.png", "image/png", 5);
    EXPECT_EQ(png.http_string,
              "put\n/tiles/a b.png\n\ncontent-type=image%2Fpng&host=b-1250000000.cos.ap-guangzhou.myqcloud.com\n");
    EXPECT_EQ(png.string_to_sign.substr(0, 12), "sha1\n5;3605\n");
    EXPECT_EQ(png.string_to_sign.size(), std::string("sha1\n5;3605\n").size() + 41);
    const CosSignature html = cos_sign_put("id", "key", host, "index.html", "text/html; charset=utf-8", 5);
    EXPECT_NE(html.http_string.find("content-type=text%2Fhtml%3B%20charset%3Dutf-8&host="), std::string::npos);
}

TEST(CosRequest, HostAndPath) {
    EXPECT_EQ(cos_bucket_host("b-125", "ap-test", "localhost:4443"), "b-125.cos.ap-test.localhost:4443");
    const std::pair<std::string, std::string> paths[] = {
        {"tiles/a b.png", "/tiles/a%20b.png"},
        {"p/地图/x~_.-y", "/p/%E5%9C%B0%E5%9B%BE/x~_.-y"},
        {"a//b/", "/a//b/"},
        {"q?x#y+z%", "/q%3Fx%23y%2Bz%25"},
        {"a/../b/./c", "/a/../b/./c"},
    };
    for (const auto& [key, path] : paths) EXPECT_EQ(cos_object_path(key), path) << key;
}

TEST(Encodings, PercentHexBase64) {
    EXPECT_EQ(percent_encode(" "), "%20");
    EXPECT_EQ(percent_encode("地"), "%E5%9C%B0");
    EXPECT_EQ(percent_encode("-._~"), "-._~");
    EXPECT_EQ(percent_encode("/"), "%2F");
    EXPECT_EQ(percent_encode(std::string("\x00\xff", 2)), "%00%FF");
    EXPECT_EQ(hex_lower(std::string("\x01\xab\xff", 3)), "01abff");
    const std::pair<std::string, std::string> base64[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff\xfe", "-__-"},
    };
    for (const auto& [in, out] : base64) EXPECT_EQ(base64_url(in), out);
    EXPECT_EQ(hex_lower(hmac_sha1("key", "The quick brown fox jumps over the lazy dog")),
              "de7c9b85b8b78aa6bc8a7a36f70a90701c9db4d9");
}

TEST(QiniuEndpoint, ZoneTable) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "https://upload.qiniup.com"},
        {"z0", "https://upload.qiniup.com"},
        {"huadong", "https://upload.qiniup.com"},
        {" Z1 ", "https://upload-z1.qiniup.com"},
        {"huabei", "https://upload-z1.qiniup.com"},
        {"north", "https://upload-z1.qiniup.com"},
        {"south", "https://upload-z2.qiniup.com"},
        {"NA", "https://upload-na0.qiniup.com"},
        {"AS", "https://upload-as0.qiniup.com"},
        {"cn-east-2", "https://upload-cn-east-2.qiniup.com"},
        {" HTTPS://Up.Example.COM/x ", "https://up.example.com/x"},
        {"http", "http"},
        {"htt", "https://upload-htt.qiniup.com"},
    };
    for (const auto& [zone, endpoint] : cases) EXPECT_EQ(qiniu_upload_host(zone, "qiniup.com"), endpoint) << zone;
}

TEST(ContentType, ByExtension) {
    const std::pair<std::string, std::string> cases[] = {
        {"/o/tiles/1/2_3.png", "image/png"},      {"/o/A.PNG", "image/png"},
        {"x.jpg", "image/jpeg"},                  {"x.JPeG", "image/jpeg"},
        {"x.webp", "image/webp"},                 {"x.gif", "image/gif"},
        {"/o/index.html", "text/html; charset=utf-8"}, {"x.htm", "text/html; charset=utf-8"},
        {"x.css", "text/css"},                    {"x.js", "application/javascript"},
        {"x.json", "application/json"},           {"x.svg", "image/svg+xml"},
        {"/o/.png", "application/octet-stream"},  {"a.tar.gz", "application/octet-stream"},
        {"noext", "application/octet-stream"},    {"ends.", "application/octet-stream"},
        {"/o.png/noext", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(QiniuForm, PartsInOrder) {
    const QiniuForm form = qiniu_form("T:S:P", "k/a.png", "a\"b.png", "image/png", "BND");
    EXPECT_EQ(form.content_type, "multipart/form-data; boundary=BND");
    EXPECT_EQ(form.head + "DATA" + form.tail,
              "--BND\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\nT:S:P\r\n"
              "--BND\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\nk/a.png\r\n"
              "--BND\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a%22b.png\"\r\n"
              "Content-Type: image/png\r\n\r\nDATA\r\n--BND--\r\n");
    const std::string b1 = new_form_boundary();
    EXPECT_EQ(b1.size(), 32u);
    EXPECT_NE(b1, new_form_boundary());
}

TEST(Keys, SanitizeSegment) {
    const std::pair<std::string, std::string> cases[] = {
        {"My Site 2024!", "My-Site-2024"},
        {"__a__", "a"},
        {"西湖地图", "project"},
        {"", "project"},
        {std::string(70, 'x'), std::string(64, 'x')},
        {"a--b  c", "a-b-c"},
        {"_-地图-_x", "x"},
        {std::string(63, 'y') + "-z", std::string(63, 'y') + "-"},
        {"out-1700000000", "out-1700000000"},
        // Broken UTF-8: a cut-off sequence, stray continuation bytes, an overlong form.
        {"a\xE4\xB8" "b", "a-b"},
        {"a\x80\xBF" "b", "a-b"},
        {"a\xC0\xAF" "b\xF0\x9F\x98\x80", "a-b"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_key_segment(in), out) << in;
}

TEST(Keys, PrefixRules) {
    struct Case {
        std::optional<std::string> request_prefix;
        std::optional<std::string> project;
        std::string output_dir;
        std::string settings_prefix;
        std::string prefix;
    };
    const std::uint64_t t = 1700000000;
    const Case cases[] = {
        {std::nullopt, std::nullopt, "/data/out", "", "out-1700000000"},
        {std::nullopt, std::nullopt, "/data/out/", " /maps/ ", "maps/out-1700000000"},
        {std::nullopt, std::string(" "), "/data/out", "maps", "maps/out-1700000000"},
        {std::nullopt, std::string("My Site 2024!"), "/data/out", "", "My-Site-2024"},
        {std::nullopt, std::string("西湖"), "/data/out", "a/b", "a/b/project"},
        {std::string(" a/b/ "), std::string("ignored"), "/data/out", "maps", "a/b"},
        {std::string(" / "), std::string("proj"), "/data/out", "maps", "maps/proj"},
        {std::nullopt, std::nullopt, "/", "", "tiles-1700000000"},
        {std::nullopt, std::nullopt, "/data/..", "", "tiles-1700000000"},
        {std::nullopt, std::nullopt, std::string("/data/bad\xff"), "", "tiles-1700000000"},
        {std::nullopt, std::nullopt, "/data/西湖 out", "", "out-1700000000"},
        {std::nullopt, std::nullopt, "rel/out/.", "", "out-1700000000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(upload_key_prefix(c.request_prefix, c.project, c.output_dir, c.settings_prefix, t), c.prefix)
            << c.output_dir << " " << c.settings_prefix;
    }
    EXPECT_EQ(object_key("maps/out-1", "tiles/12/3_4.png"), "maps/out-1/tiles/12/3_4.png");
    EXPECT_EQ(object_key("", "index.html"), "index.html");
}

TEST(Keys, PublicAddresses) {
    struct Case {
        std::string base, prefix;
        std::optional<std::string> folder;
    };
    const Case cases[] = {
        {"cdn.example.com", "p", "https://cdn.example.com/p"},
        {" https://cdn.example.com/// ", "p/q", "https://cdn.example.com/p/q"},
        {"http://cdn.example.com", "p", "http://cdn.example.com/p"},
        {"HTTPS://cdn.example.com", "p", "https://HTTPS://cdn.example.com/p"},
        {"", "p", std::nullopt},
        {" / ", "p", std::nullopt},
        {"https://c.example", "", "https://c.example"},
    };
    for (const auto& c : cases) EXPECT_EQ(public_folder_address(c.base, c.prefix), c.folder) << c.base;
    EXPECT_EQ(join_url_path("https://a", " /x/y/ "), "https://a/x/y");
    EXPECT_EQ(join_url_path("https://a", " // "), "https://a");
}

TEST(UploadRequest, Forms) {
    auto object = read_upload_output_request(Json::parse(R"({"outputDir":" /o ","keyPrefix":null,"projectName":"p","x":1})"));
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(object->outputDir, " /o ");
    EXPECT_FALSE(object->keyPrefix);
    EXPECT_EQ(object->projectName, "p");

    auto array = read_upload_output_request(Json::parse(R"(["/o", "k"])"));
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->keyPrefix, "k");
    EXPECT_FALSE(array->projectName);

    const std::pair<std::string, std::string> failures[] = {
        {R"({"keyPrefix":"k"})", "missing field `outputDir`"},
        {R"({"outputDir":5})", "invalid type: integer `5`, expected a string"},
        {R"([])", "invalid length 0, expected struct UploadOutputRequest with 3 elements"},
        {R"(["/o", null, null, null])", "invalid length 4, expected fewer elements in array"},
    };
    for (const auto& [json, error] : failures) {
        auto r = read_upload_output_request(Json::parse(json));
        ASSERT_FALSE(r) << json;
        EXPECT_EQ(r.error(), error) << json;
    }
}

TEST(UploadRecords, JsonShapes) {
    UploadResult r;
    r.uploaded = 2;
    r.failed = 1;
    r.total = 3;
    r.message = "m";
    EXPECT_EQ(write_json(upload_result_json(r)),
              R"({"uploaded":2,"failed":1,"total":3,"baseUrl":null,"sampleUrl":null,"message":"m"})");
    UploadProgress p;
    p.done = 1;
    p.total = 4;
    p.current = "tiles/a.png";
    p.percent = 25;
    p.message = "正在上传 1/4";
    EXPECT_EQ(write_json(upload_progress_json(p)),
              R"({"done":1,"total":4,"current":"tiles/a.png","percent":25.0,"message":"正在上传 1/4"})");
}

TEST(Text, TrimAndLower) {
    EXPECT_EQ(trim_unicode("\u3000 a b\t\n\u00a0"), "a b");
    EXPECT_EQ(trim_unicode("   "), "");
    EXPECT_EQ(to_lower_text("AbÉΣЖ-Z"), "abéσж-z");
    EXPECT_EQ(utf8_lossy(std::string("a\xff" "b\xe5\x9c", 5)), "a\uFFFDb\uFFFD");
}


TEST(UploadTarget, AddressesNameExactlyTheHostFormed) {
    struct Case {
        std::string url;
        std::string authority;
        bool names;
    };
    const Case cases[] = {
        {"https://b-1.cos.ap-x.example.com/a%20b.png", "b-1.cos.ap-x.example.com", true},
        {"https://b-1.cos.ap-x.localhost:8443/k", "b-1.cos.ap-x.localhost:8443", true},
        {"https://b-1.cos.ap-x.localhost:8443@evil.localhost/k", "b-1.cos.ap-x.localhost:8443", false},
        {"https://a@evil.example/.cos.r.example.com/k", "a@evil.example/.cos.r.example.com", false},
        {"https://evil.example:8443/x?.cos.r.example.com/k", "evil.example:8443/x?.cos.r.example.com", false},
        {"http://b.cos.r.example.com/k", "b.cos.r.example.com", false},
        {"https://b.cos.r.example.com/k", "b.cos.r.example.org", false},
    };
    for (const auto& c : cases) EXPECT_EQ(url_names_authority(c.url, c.authority), c.names) << c.url;

    for (const auto& [url, plain] : std::vector<std::pair<std::string, bool>>{
             {"https://upload.example.com", true},
             {"https://up.example.com:8443/form", true},
             {"https://u@up.example.com", false},
             {"https://u:p@up.example.com", false},
             {"http://up.example.com", false},
             {"https://", false},
             {"httpsx", false},
             {"https://up.example.com/\r\nX: 1", false},
         }) {
        EXPECT_EQ(is_plain_https_address(url), plain) << url;
    }
    EXPECT_TRUE(is_host_name_text("ap-guangzhou.1"));
    for (const char* text : {"", "a b", "a@b", "a:1", "a/b", "a?b", "a_b", "西湖"}) EXPECT_FALSE(is_host_name_text(text)) << text;
    EXPECT_EQ(qiniu_zone_kind(" Z1 "), QiniuZoneKind::table);
    EXPECT_EQ(qiniu_zone_kind(""), QiniuZoneKind::table);
    EXPECT_EQ(qiniu_zone_kind("HTTPS://x"), QiniuZoneKind::address);
    EXPECT_EQ(qiniu_zone_kind("cn-east-2"), QiniuZoneKind::label);
    EXPECT_EQ(qiniu_token_signature("a:b:SIG=:policy"), "SIG=");
    EXPECT_EQ(qiniu_token_signature("nothing"), "");
}

}  // namespace
}  // namespace quorvelin
