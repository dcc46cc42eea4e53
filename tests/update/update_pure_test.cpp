// The pure parts of the update check and the installer download: versions, the manifest
// reader, installer names, accepted addresses and the progress steps.

#include <gtest/gtest.h>

#include "common/json_write.h"
#include "update/app_version.h"
#include "update/installer_download.h"
#include "update/installer_name.h"
#include "update/update_manifest.h"

namespace quorvelin {
namespace {

// is_newer_version compares parsed version triples. The table below fixes the edge rules a change
// must keep.
TEST(VersionCompare, Table) {
    struct Case {
        const char* latest;
        const char* current;
        bool newer;
    };
    const Case cases[] = {
        {"1.2.0", "1.0.0", true},      {"v1.0.0", "1.0.0", false},   {"1.0", "1.0.0", false},
        {"1.0.0-beta", "1.0.0", false}, {"1.0.1-beta", "1.0.0", true}, {"2", "1.9.9", true},
        {"0.9.0", "1.0.0", false},     {"beta", "1.0.0", true},      {"", "1.0.0", true},
        {" 1.2.0 ", "1.2.0", false},   {"vV1.2", "1.2.0", false},    {"Vv1.2", "Vv1.2", false},
        {"Vv1.2", "1.0.0", true},      {"1.x.5", "1.0.4", true},     {"1.0.3rc1", "1.0.2", true},
        {"+1.0.0", "1.0.0", false},    {"1.+2.0", "1.1.0", true},    {"18446744073709551616", "1.0.0", true},
        {"1.18446744073709551616.0", "1.0.0", false},  // minor overflows to 0
        {"1.0.99999999999999999999", "1.0.0", false},  // patch overflows to 0
        {"1.0.0.9", "1.0.0", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_newer_version(c.latest, c.current), c.newer) << c.latest << " vs " << c.current;
    }
    // Only the lowercase-then-uppercase prefix order parses. A version has to start with a digit
    // after the prefix: ".1" and "-1.0" give nullopt.
    EXPECT_EQ(parse_version("vV1.2"), (VersionTriple{1, 2, 0}));
    EXPECT_EQ(parse_version("Vv1.2"), std::nullopt);
    EXPECT_EQ(parse_version("3.4.5-beta.7"), (VersionTriple{3, 4, 5}));
    EXPECT_EQ(parse_version(".1"), std::nullopt);
    EXPECT_EQ(parse_version("-1.0"), std::nullopt);
}

// read_remote_manifest takes either an object or an array in the order version, notes, pageUrl,
// downloads. The array may be shorter than four elements, but not empty. downloads may itself be
// an object or an array of mac, win and linux entries.
TEST(ManifestReader, Table) {
    struct Case {
        const char* text;
        const char* error;   // empty: read
        const char* info;    // the UpdateInfo against running 1.0.0
    };
    // update_info_from trims the page and download addresses. It keeps the leading v on
    // latestVersion, and it uses the fallback page when pageUrl is missing or empty. Duplicate
    // keys are only checked in the records the reader maps, the top level and downloads, and there
    // even unknown keys such as "extra" must be unique.
    const Case cases[] = {
        {R"({"version":"1.2.0","notes":"修复","pageUrl":" https://p/x ","downloads":{"mac":"m","win":"w","linux":" https://d/q.deb "}})",
         "",
         R"({"currentVersion":"1.0.0","latestVersion":"1.2.0","hasUpdate":true,"notes":"修复","pageUrl":"https://p/x","downloadUrl":"https://d/q.deb"})"},
        // no installer for this system: no download address, never the product page
        {R"({"version":" v1.0.0 ","downloads":{"mac":"https://d/q.dmg"}})", "",
         R"({"currentVersion":"1.0.0","latestVersion":"v1.0.0","hasUpdate":false,"notes":"","pageUrl":"https://prod/page","downloadUrl":""})"},
        {R"({"version":"2.0","pageUrl":"https://p/"})", "",
         R"({"currentVersion":"1.0.0","latestVersion":"2.0","hasUpdate":true,"notes":"","pageUrl":"https://p/","downloadUrl":""})"},
        // the array forms, linux as the third element
        {R"(["1.1.0","n","",["m","w","https://d/l.deb"]])", "",
         R"({"currentVersion":"1.0.0","latestVersion":"1.1.0","hasUpdate":true,"notes":"n","pageUrl":"https://prod/page","downloadUrl":"https://d/l.deb"})"},
        {R"(["1.1.0"])", "",
         R"({"currentVersion":"1.0.0","latestVersion":"1.1.0","hasUpdate":true,"notes":"","pageUrl":"https://prod/page","downloadUrl":""})"},
        // a key repeated inside a value the reader ignores is never read: no fault
        {R"({"version":"2.0.0","extra":{"a":1,"a":2}})", "",
         R"({"currentVersion":"1.0.0","latestVersion":"2.0.0","hasUpdate":true,"notes":"","pageUrl":"https://prod/page","downloadUrl":""})"},
        {R"({"version":"2.0.0","downloads":{"other":[{"a":1,"a":2}]},"x":[{"b":1,"b":1}]})", "",
         R"({"currentVersion":"1.0.0","latestVersion":"2.0.0","hasUpdate":true,"notes":"","pageUrl":"https://prod/page","downloadUrl":""})"},
        {R"(["2.0.0","","",{"linux":"https://d/l.deb","x":{"a":1,"a":2}}])", "",
         R"({"currentVersion":"1.0.0","latestVersion":"2.0.0","hasUpdate":true,"notes":"","pageUrl":"https://prod/page","downloadUrl":"https://d/l.deb"})"},
        // the records' own keys are unique, ignored ones included
        {R"({"version":"1.0.0","extra":1,"extra":2})", "duplicate field `extra`", ""},
        {R"({"version":"1.0.0","version":"2.0.0"})", "duplicate field `version`", ""},
        {R"({"version":"1.0.0","downloads":{"linux":"a","linux":"b"}})", "duplicate field `linux`", ""},
        {R"(["1.0.0","","",{"mac":"a","mac":"b"}])", "duplicate field `mac`", ""},
        {R"({"a":{"downloads":{"b":1}},"version":"1.0.0","downloads":{"win":"","x":{"win":1},"win":""}})",
         "duplicate field `win`", ""},
        {R"({"notes":"x"})", "missing field `version`", ""},
        {R"({"version":"  "})", "invalid value: string \"  \", expected a non-empty version", ""},
        {R"({"version":null})", "invalid type: null, expected a string", ""},
        {R"({"version":"1","downloads":{"linux":null}})", "invalid type: null, expected a string", ""},
        {R"({"version":"1","downloads":"x"})", "invalid type: string \"x\", expected struct Downloads", ""},
        {R"("1.0.0")", "invalid type: string \"1.0.0\", expected struct RemoteManifest", ""},
        {R"([])", "invalid length 0, expected struct RemoteManifest with 4 elements", ""},
    };
    for (const Case& c : cases) {
        auto m = read_remote_manifest(c.text);
        // The error string is a C string, so a first character of '\0' marks the case as one that
        // must read.
        if (*c.error != '\0') {
            ASSERT_FALSE(m.ok()) << c.text;
            EXPECT_EQ(m.error(), c.error) << c.text;
            continue;
        }
        ASSERT_TRUE(m.ok()) << c.text << ": " << m.error();
        EXPECT_EQ(write_json(update_info_json(update_info_from(*m, " 1.0.0 ", "https://prod/page"))), c.info) << c.text;
    }
    auto not_json = read_remote_manifest("<html>");
    ASSERT_FALSE(not_json.ok());
    EXPECT_NE(not_json.error().find("parse error"), std::string::npos) << not_json.error();
}

TEST(InstallerAddress, OnlyTheMakersSiteOverHttps) {
    struct Case {
        const char* address;
        bool accepted;
    };
    const Case cases[] = {
        {"https://pemtra.cn/a.deb", true},
        {"https://www.pemtra.cn/dl/a.deb?x=1", true},
        {"http://pemtra.cn/a.deb", false},
        {"https://PEMTRA.CN/a.deb", false},
        {"HTTPS://pemtra.cn/a.deb", false},
        {"https://pemtra.cn.evil.com/a.deb", false},
        {"https://pemtra.cn@evil.com/a.deb", false},
        {"https://pemtra.cn:444/a.deb", false},
        {"https://evilpemtra.cn/a.deb", false},
        {"https://cdn.pemtra.cn/a.deb", false},
        {"https://pemtra.cn", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_maker_site_address(c.address, "pemtra.cn"), c.accepted) << c.address;
    EXPECT_FALSE(is_maker_site_address("https:///a.deb", ""));
}

// installer_file_name takes the last path segment and ignores the query, even when the query holds
// slashes. It percent-decodes the segment when the bytes form valid UTF-8 and otherwise leaves the
// text raw ("%FF", "%zz"). Decoded slashes, backslashes and control characters become "_".
// Segments such as "installer", "x", an empty one or a decoded ".." give the default name: the
// fixed prefix, "_", the cleaned version and the extension. For that name, the version is trimmed
// and its v prefix dropped, "" becomes "latest", separators become "_" and runs of dots shrink to
// one.
TEST(InstallerName, Table) {
    struct Case {
        const char* address;
        const char* version;
        const char* name;
    };
    const Case cases[] = {
        {"https://pemtra.cn/dl/app_1.2.0.dmg?sig=abc/def", "1.2.0", "app_1.2.0.dmg"},
        {"https://pemtra.cn/dl/%E5%9C%B0%E5%9B%BE.dmg", "1", "地图.dmg"},
        {"https://pemtra.cn/dl/a%FF.deb", "1", "a%FF.deb"},
        {"https://pemtra.cn/dl/a%2Fb%5Cc.deb", "1", "a_b_c.deb"},
        {"https://pemtra.cn/dl/a%0Ab%7f.deb", "1", "a_b_.deb"},
        {"https://pemtra.cn/dl/a%zz.deb", "1", "a%zz.deb"},
        {"https://pemtra.cn/dl/.%2E", "1", ".."},
        {"https://pemtra.cn/dl/%2E%2E", "1", "Corvenna手绘地图瓦片切图工具_1.deb"},
        {"https://pemtra.cn/dl/installer", "v1.2.0", "Corvenna手绘地图瓦片切图工具_1.2.0.deb"},
        {"https://pemtra.cn/dl/", "", "Corvenna手绘地图瓦片切图工具_latest.deb"},
        {"https://pemtra.cn/dl/x?name=a.deb", "  vV2  ", "Corvenna手绘地图瓦片切图工具_2.deb"},
        {"https://pemtra.cn/dl/x", "../../x", "Corvenna手绘地图瓦片切图工具_._._x.deb"},
        {"https://pemtra.cn/dl/x", "1\\2\x01...3", "Corvenna手绘地图瓦片切图工具_1_2_.3.deb"},
    };
    for (const Case& c : cases) EXPECT_EQ(installer_file_name(c.address, c.version, ".deb"), c.name) << c.address;
    EXPECT_EQ(installer_file_name("https://pemtra.cn/x", "1", ".AppImage"), "Corvenna手绘地图瓦片切图工具_1.AppImage");
    // Slashes in the extension are replaced too, so it cannot add a directory to the name.
    EXPECT_EQ(installer_file_name("https://pemtra.cn/x", "1", "/../x"), "Corvenna手绘地图瓦片切图工具_1_.._x");
}

// numbered_file_name leaves the name as it is for 0. For other counts it puts "-n" before the last
// extension; a dot at the start does not begin an extension, and a trailing dot is dropped. A
// count of 1000 puts the third argument in place of the count, and "." or ".." becomes
// "installer".
TEST(InstallerName, NumberedNames) {
    EXPECT_EQ(numbered_file_name("a.dmg", 0, 7), "a.dmg");
    EXPECT_EQ(numbered_file_name("a.dmg", 1, 7), "a-1.dmg");
    EXPECT_EQ(numbered_file_name("a.dmg", 999, 7), "a-999.dmg");
    EXPECT_EQ(numbered_file_name("a.dmg", 1000, 1700000000), "a-1700000000.dmg");
    EXPECT_EQ(numbered_file_name("a.tar.gz", 2, 7), "a.tar-2.gz");
    EXPECT_EQ(numbered_file_name("setup", 2, 7), "setup-2");
    EXPECT_EQ(numbered_file_name(".hidden", 1, 7), ".hidden-1");
    EXPECT_EQ(numbered_file_name("a.", 1, 7), "a-1");
    EXPECT_EQ(numbered_file_name(".", 1, 7), "installer-1");
    EXPECT_EQ(numbered_file_name("..", 3, 7), "installer-3");
    EXPECT_EQ(numbered_file_name("..", 1000, 9), "installer-9");
}

// The step is one hundredth of the total but never below 65,536: 10,000,000 gives 100,000, while
// 1,000,000 would give 10,000 and is raised to 65,536. An unknown total of 0 uses 262,144.
TEST(DownloadProgress, StepArithmetic) {
    EXPECT_EQ(DownloadProgressSteps(10'000'000).step(), 100'000u);
    EXPECT_EQ(DownloadProgressSteps(1'000'000).step(), 65'536u);
    EXPECT_EQ(DownloadProgressSteps(0).step(), 262'144u);

    // 10,000,000 bytes in 65,536-byte pieces: an event when at least 100,000 arrived since the
    // last one, and at the end.
    DownloadProgressSteps steps(10'000'000);
    std::vector<std::uint64_t> at;
    for (std::uint64_t received = 0; received < 10'000'000;) {
        received = std::min<std::uint64_t>(received + 65'536, 10'000'000);
        if (steps.due(received)) at.push_back(received);
    }
    ASSERT_GE(at.size(), 2u);
    // The first piece brings 65,536 bytes, below the 100,000 step; the second brings the count to
    // 131,072, so the first event comes there.
    EXPECT_EQ(at.front(), 131'072u);
    EXPECT_EQ(at.back(), 10'000'000u);
    // The last gap is left out: the final piece adds only 38,528 bytes, and it is reported because
    // it ends the download.
    for (std::size_t i = 1; i + 1 < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 100'000u);
    // 10,000,000 bytes take 153 pieces of 65,536; the even pieces 2 to 152 give 76 events, and the
    // end gives the 77th.
    EXPECT_EQ(at.size(), 77u);  // every second piece, then the last
    // An unknown total is written as 0, next to the bytes received so far.
    EXPECT_EQ(write_json(download_progress_json(5, 0)), R"({"received":5,"total":0})");
}

}  // namespace
}  // namespace quorvelin
