// The argument checks of the host services, shared by the window and the browser mode.

#include "shell/host_services.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fixtures/temp_folder.h"

namespace quorvelin {
namespace {

namespace fs = std::filesystem;

// Schemes match without regard to case, so "HTTPS" passes. An http or https link needs "//" and a
// host after it, and a mailto link needs something after its colon. A space, a newline, leading
// whitespace or a missing scheme refuses the link.
TEST(HostServices, LinkSchemes) {
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://www.tianditu.gov.cn/", true},
        {"http://example.com/a?b=c", true},
        {"HTTPS://example.com", true},
        {"mailto:someone@example.com", true},
        {"tel:+86-10-1234", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com", false},
        {"quorvelin://app/index.html", false},
        {"smb://server/share", false},
        {"https:example.com", false},
        {"https://", false},
        {"mailto:", false},
        {"https://exa mple.com", false},
        {"https://example.com/\n", false},
        {" https://example.com", false},
        {"example.com", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(link_allowed(c.url), c.allowed) << c.url;

    // The argument reader applies the same scheme rule. Its error quotes the refused URL and names
    // the four schemes. A non-string or absent "url" fails as well.
    auto refused = read_link_args(Json{{"url", "file:///etc/passwd"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "opening `file:///etc/passwd` is not allowed: only http, https, mailto and tel links are opened");
    EXPECT_FALSE(read_link_args(Json{{"url", 5}}));
    EXPECT_FALSE(read_link_args(Json::object()));
}

// Names are looked up exactly: a different case ("Opener") or a trailing space finds nothing, and
// only the three names shown here resolve.
TEST(HostServices, KnownServicesOnly) {
    EXPECT_EQ(find_host_service("opener.openUrl"), HostService::open_url);
    EXPECT_EQ(find_host_service("app.version"), HostService::app_version);
    EXPECT_EQ(find_host_service("app.settings"), HostService::app_settings);
    for (const char* name : {"fs.writeFile", "shell.execute", "dialog.save", "Opener.openUrl", "app.version ", ""}) {
        EXPECT_FALSE(find_host_service(name)) << name;
    }
    // The refusal text quotes the unknown name in backticks.
    EXPECT_EQ(host_refused_text("fs.writeFile"), "host service `fs.writeFile` is not allowed");
}

// Extensions come back as given, in their order and with their case ("JPEG" stays upper case).
TEST(HostServices, DialogOptions) {
    auto image = read_dialog_args(Json::parse(
        R"({"directory":false,"title":"选择图片","filters":[{"name":"图片","extensions":["png","jpg","JPEG","webp"]}]})"));
    ASSERT_TRUE(image) << image.error();
    EXPECT_FALSE(image->directory);
    EXPECT_EQ(image->title, "选择图片");
    ASSERT_EQ(image->filters.size(), 1u);
    EXPECT_EQ(image->filters[0].extensions, (std::vector<std::string>{"png", "jpg", "JPEG", "webp"}));

    auto folder = read_dialog_args(Json::parse(R"({"directory":true})"));
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->directory);

    // These are refused: a non-boolean "directory", "filters" that is not an array, a filter
    // without extensions, a wildcard extension, an extension holding a separator, and a top-level
    // array in place of an object.
    for (const char* bad : {R"({"directory":"yes"})", R"({"filters":{}})", R"({"filters":[{"name":"x"}]})",
                            R"({"filters":[{"name":"x","extensions":["*"]}]})",
                            R"({"filters":[{"name":"x","extensions":["png;rm"]}]})", R"([true])"}) {
        EXPECT_FALSE(read_dialog_args(Json::parse(bad))) << bad;
    }
}

// Downloads holds a plain file and a link whose target is a file in a sibling folder outside it.
class OpenPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root_ / "Downloads");
        fs::create_directories(root_ / "elsewhere");
        std::ofstream(root_ / "Downloads" / "installer.deb") << "x";
        std::ofstream(root_ / "elsewhere" / "tool.sh") << "x";
        fs::create_symlink(root_ / "elsewhere" / "tool.sh", root_ / "Downloads" / "link.sh");
    }
    // Every path is judged against root_/Downloads as the one allowed folder.
    Result<fs::path> open(const fs::path& path) {
        return read_open_path_args(Json{{"path", path.string()}}, root_ / "Downloads");
    }

    // scratch_ is declared before root_ so that it exists when root_ is bound to its path;
    // swapping the two would bind a reference into an unbuilt object.
    test::TempFolder scratch_{{.prefix = "quorvelin-open-"}};
    const fs::path& root_ = scratch_.path();
};

TEST_F(OpenPathTest, OnlyFilesInTheDownloadsFolder) {
    auto ok = open(root_ / "Downloads" / "installer.deb");
    ASSERT_TRUE(ok) << ok.error();
    // The accepted path is compared with its canonical form, so the reader hands back the resolved
    // path and not the text it was given.
    EXPECT_EQ(*ok, fs::canonical(root_ / "Downloads" / "installer.deb"));

    EXPECT_FALSE(open(root_ / "elsewhere" / "tool.sh"));
    // The ".." is resolved before the folder check, so this path leads out of Downloads and is
    // refused.
    EXPECT_FALSE(open(root_ / "Downloads" / ".." / "elsewhere" / "tool.sh"));
    EXPECT_FALSE(open(root_ / "Downloads" / "link.sh"));  // a link leading out
    EXPECT_FALSE(open(root_ / "Downloads"));              // a folder
    EXPECT_FALSE(open(root_ / "Downloads" / "absent.deb"));
    EXPECT_FALSE(open("Downloads/installer.deb"));        // relative
    EXPECT_FALSE(read_open_path_args(Json{{"path", 1}}, root_ / "Downloads"));
}

// Reveal takes either a "paths" array or a single "path", and files and folders alike. It is not
// bound to Downloads, but every entry must exist and be absolute. An empty array is refused.
TEST_F(OpenPathTest, RevealNeedsExistingAbsolutePaths) {
    const std::string file = (root_ / "elsewhere" / "tool.sh").string();
    auto both = read_reveal_args(Json{{"paths", {file, root_.string()}}});
    ASSERT_TRUE(both) << both.error();
    EXPECT_EQ(both->size(), 2u);
    EXPECT_TRUE(read_reveal_args(Json{{"path", file}}));
    EXPECT_FALSE(read_reveal_args(Json{{"paths", {file, (root_ / "nothing").string()}}}));
    EXPECT_FALSE(read_reveal_args(Json{{"paths", Json::array()}}));
    EXPECT_FALSE(read_reveal_args(Json{{"path", "relative/x"}}));
}

}  // namespace
}  // namespace quorvelin
