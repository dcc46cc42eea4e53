// The embedded page: the table against this build folder's own page build, and the serving
// rules on the real table and on a small table made for them.

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "assets/asset_serving.h"
#include "assets/asset_table.h"

namespace quorvelin {
namespace {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string sha256_base64(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string out(4 * ((length + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(length));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

const EmbeddedAsset& entry_ending(std::string_view suffix) {
    for (const EmbeddedAsset& entry : asset_table()) {
        if (entry.path.ends_with(suffix)) return entry;
    }
    ADD_FAILURE() << "no entry ending in " << suffix;
    static const EmbeddedAsset none{};
    return none;
}

TEST(AssetTable, HoldsThisBuildsFourPageFilesByteForByte) {
    const fs::path dist = QUORVELIN_PAGE_DIST;
    const std::map<std::string, std::string> types{
        {".html", "text/html"}, {".png", "image/png"}, {".js", "text/javascript"}, {".css", "text/css"}};

    std::map<std::string, fs::path> files;  // table key -> file of the page build
    for (const auto& item : fs::recursive_directory_iterator(dist)) {
        if (item.is_regular_file()) files[std::string("/").append(item.path().lexically_relative(dist).generic_string())] = item.path();
    }
    ASSERT_EQ(files.size(), 4u) << "page build at " << dist;
    ASSERT_EQ(asset_table().size(), 4u);

    std::vector<std::string> keys;
    for (const EmbeddedAsset& entry : asset_table()) {
        const std::string key(entry.path);
        keys.push_back(key);
        ASSERT_TRUE(files.contains(key)) << key;
        const std::string plain = read_bytes(files[key]);
        EXPECT_EQ(entry.plain_size, plain.size()) << key;
        EXPECT_LT(entry.compressed.size(), plain.size() + 16) << key;

        const auto served = serve_asset(key);
        ASSERT_TRUE(served) << key;
        EXPECT_EQ(served->path, key);
        EXPECT_EQ(served->bytes.size(), entry.plain_size) << key;
        EXPECT_TRUE(served->bytes == plain) << key << " differs from the page build";
        EXPECT_EQ(served->content_type, types.at(fs::path(key).extension().string())) << key;
    }
    const auto count = [&](const std::regex& pattern) {
        return std::count_if(keys.begin(), keys.end(), [&](const std::string& k) { return std::regex_match(k, pattern); });
    };
    EXPECT_EQ(count(std::regex(R"(/index\.html)")), 1);
    EXPECT_EQ(count(std::regex(R"(/favicon\.png)")), 1);
    EXPECT_EQ(count(std::regex(R"(/assets/index-[A-Za-z0-9_-]{8}\.js)")), 1);
    EXPECT_EQ(count(std::regex(R"(/assets/index-[A-Za-z0-9_-]{8}\.css)")), 1);
}

TEST(AssetTable, PageLoadsItsScriptStylesheetAndIconByTheirTableNames) {
    const auto page = serve_asset("/index.html");
    ASSERT_TRUE(page);
    const std::string& html = page->bytes;
    EXPECT_NE(html.find("<html lang=\"zh-CN\">"), std::string::npos);
    EXPECT_NE(html.find("<title>Corvenna手绘地图瓦片切图工具</title>"), std::string::npos);
    EXPECT_NE(html.find("<link rel=\"icon\" type=\"image/png\" href=\"/favicon.png\""), std::string::npos);
    const std::string script(entry_ending(".js").path);
    const std::string style(entry_ending(".css").path);
    EXPECT_NE(html.find("<script type=\"module\" crossorigin src=\"" + script + "\">"), std::string::npos) << html;
    EXPECT_NE(html.find("<link rel=\"stylesheet\" crossorigin href=\"" + style + "\">"), std::string::npos) << html;
    EXPECT_NE(html.find("<div id=\"app\"></div>"), std::string::npos);

    const auto icon = serve_asset("/favicon.png");
    ASSERT_TRUE(icon);
    ASSERT_GE(icon->bytes.size(), 24u);
    EXPECT_EQ(icon->bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(icon->bytes.substr(16, 8), std::string("\0\0\0\x20\0\0\0\x20", 8)) << "32 x 32";
    EXPECT_EQ(icon->bytes[24], 8) << "8-bit";
    EXPECT_EQ(icon->bytes[25], 6) << "RGBA";
}

TEST(AssetTable, HashRecordIsTheSha256OfTheDecompressedScript) {
    const auto script = serve_asset(entry_ending(".js").path);
    ASSERT_TRUE(script);
    const std::string expected = "'sha256-" + sha256_base64(script->bytes) + "'";
    EXPECT_EQ(script_hash_record(), expected);
    EXPECT_EQ(script_hash_record().size(), 53u);
}

TEST(AssetServing, RoutesAndMissingFilesAreAnsweredWithThePage) {
    const std::string script(entry_ending(".js").path);
    std::string misspelt = script;
    misspelt[misspelt.size() - 4] = misspelt[misspelt.size() - 4] == 'x' ? 'y' : 'x';
    const auto page = serve_asset("/index.html");
    ASSERT_TRUE(page);

    struct Case {
        std::string request;
        std::string key;
    };
    const std::vector<Case> cases{
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/index", "/index.html"},
        {"/history", "/index.html"},
        {"/settings", "/index.html"},
        {"/about", "/index.html"},
        {misspelt, "/index.html"},
        {"/assets/", "/index.html"},
        {"/favicon.png/", "/index.html"},
        {"favicon.png", "/index.html"},
        {"/favicon.png", "/favicon.png"},
        {script, script},
    };
    for (const Case& c : cases) {
        const auto served = serve_asset(c.request);
        ASSERT_TRUE(served) << c.request;
        EXPECT_EQ(served->path, c.key) << c.request;
        if (c.key == "/index.html") {
            EXPECT_EQ(served->content_type, "text/html") << c.request;
            EXPECT_TRUE(served->bytes == page->bytes) << c.request;
        }
    }
}

// A table made for the order of the rules.
class SmallTable : public ::testing::Test {
protected:
    void add(std::string path, std::string_view content, std::string type = "text/html") {
        std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(content.size()) + 16);
        std::size_t packed_size = packed.size();
        ASSERT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                          content.size(), reinterpret_cast<const std::uint8_t*>(content.data()),
                                          &packed_size, packed.data()));
        packed.resize(packed_size);
        paths.push_back(std::move(path));
        types.push_back(std::move(type));
        data.push_back(std::move(packed));
        sizes.push_back(content.size());
    }
    std::vector<EmbeddedAsset> table() const {
        std::vector<EmbeddedAsset> out;
        for (std::size_t i = 0; i < paths.size(); ++i) out.push_back({paths[i], types[i], data[i], sizes[i]});
        return out;
    }
    std::vector<std::string> paths, types;
    std::vector<std::vector<std::uint8_t>> data;
    std::vector<std::size_t> sizes;
};

TEST_F(SmallTable, ExactKeyThenHtmlThenIndexThenThePage) {
    add("/index.html", "page");
    add("/raw", "raw", "text/plain");
    add("/raw.html", "raw as html");
    add("/guide.html", "guide");
    add("/guide/index.html", "guide folder");
    add("/manual/index.html", "manual folder");
    const auto t = table();

    const std::vector<std::pair<std::string, std::string>> cases{
        {"/raw", "raw"},                 // the exact key wins over path + ".html"
        {"/guide", "guide"},             // path + ".html" wins over path + "/index.html"
        {"/manual", "manual folder"},    // path + "/index.html"
        {"/manual/", "page"},            // "/manual//index.html" is no key
        {"/guide/index", "guide folder"},
        {"/Guide", "page"},              // keys are matched byte for byte
        {"", "page"},
        {"/", "page"},
    };
    for (const auto& [request, content] : cases) {
        const auto served = serve_from(t, request);
        ASSERT_TRUE(served) << request;
        EXPECT_EQ(served->bytes, content) << request;
    }
    EXPECT_EQ(serve_from(t, "/raw")->content_type, "text/plain");
}

TEST_F(SmallTable, NothingWithoutAPageOrWithBrokenData) {
    add("/app.js", "code", "text/javascript");
    add("/index.html", "page");
    sizes[1] += 1;  // claims one byte more than it holds
    add("/broken.css", "body{}", "text/css");
    data[2].assign({0xff, 0x00, 0x13});
    const auto t = table();
    EXPECT_EQ(serve_from(t, "/app.js")->bytes, "code");
    EXPECT_FALSE(serve_from(t, "/index.html"));
    EXPECT_FALSE(serve_from(t, "/broken.css"));

    const std::vector<EmbeddedAsset> no_page(t.begin(), t.begin() + 1);
    EXPECT_FALSE(serve_from(no_page, "/"));
    EXPECT_FALSE(serve_from(no_page, "/history"));
    EXPECT_FALSE(serve_from(no_page, "/app"));
}

}  // namespace
}  // namespace quorvelin
