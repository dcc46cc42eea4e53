// The cut from request to reply: its tiles, page and result, the order of its checks, its
// options, and plans with no tiles or too many.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/json_write.h"
#include "fixtures/mounts.h"
#include "fixtures/scoped_env.h"

#include "cut_fixture.h"

namespace quorvelin {
namespace {

using namespace quorvelin::testing;

// With the default zooms 14 to 16 and the 40 by 30 image, the bounds cover 1 tile at zoom 14, 4 at
// zoom 15 and 4 at zoom 16, 9 in all. Each tile is named by its x and y under tiles and its zoom.
TEST(CutJob, CutsThePyramidWithPageAndResult) {
    CutFolder f("basic");
    EventLog log;
    auto result = run_cut_job(f.request(), log.sink(), fresh_flag());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->tilesWritten, 9u);
    EXPECT_EQ(list_files(f.out),
              (std::vector<std::string>{"index.html", "tiles/14/13489_6208.png", "tiles/15/26978_12416.png",
                                        "tiles/15/26978_12417.png", "tiles/15/26979_12416.png",
                                        "tiles/15/26979_12417.png", "tiles/16/53957_24833.png",
                                        "tiles/16/53957_24834.png", "tiles/16/53958_24833.png",
                                        "tiles/16/53958_24834.png"}));
    // The result JSON must open with outputDir. The loop then finds each key after the one before
    // it, so it checks the order of the keys, not just their presence.
    const std::string json = write_json(cut_result_json(*result));
    EXPECT_EQ(json.find("{\"outputDir\":"), 0u);
    const char* keys[] = {"outputDir", "tilesWritten", "minZoom", "maxZoom", "tileSize", "format", "pathTemplate",
                          "centerLon", "centerLat", "bounds", "previewHtml", "mapProvider"};
    std::size_t at = 0;
    for (const char* key : keys) {
        const std::size_t found = json.find(std::string("\"") + key + "\":", at);
        ASSERT_NE(found, std::string::npos) << key;
        at = found;
    }
    EXPECT_EQ(result->pathTemplate, "{z}/{x}_{y}.{ext}");
    EXPECT_EQ(result->previewHtml, (f.out / "index.html").string());
    // The request set no map provider, so this is the value the cut fills in by itself.
    EXPECT_EQ(result->mapProvider, "tianditu");

    // The plan of events: 1, 2, loads, 4, 5, 6, per tile (9 tiles: every one), 8, 9.
    const auto events = log.events();
    // Five fixed steps before the tiles, one event per tile, and export plus done at the end give
    // this lower bound; load events add an unknown number more.
    ASSERT_GE(events.size(), 5u + 9u + 2u);
    EXPECT_EQ(events[0].phase, "prepare");
    EXPECT_EQ(events[0].percent, 1.0);
    EXPECT_EQ(events[0].zoom, 14);
    EXPECT_EQ(events[1].message, "正在加载原图…");
    std::size_t i = 2;
    // The number of load events depends on how the image is read, so they are stepped over while
    // checking that their percent stays between 2 and 12.
    while (events[i].phase == "load") {
        EXPECT_GE(events[i].percent, 2.0);
        EXPECT_LE(events[i].percent, 12.0);
        ++i;
    }
    EXPECT_EQ(events[i].message, "正在清空输出目录…");
    // The counting step's message carries the image size, here 40 by 30 pixels.
    EXPECT_EQ(events[i + 1].message, "统计瓦片任务（40×30）…");
    EXPECT_EQ(events[i + 2].message, "开始切图（金字塔），共 9 张瓦片");
    EXPECT_EQ(events[i + 2].total, 9u);
    // The start of the cut announces the full total and zoom 16, the highest level of the request,
    // not the lowest.
    EXPECT_EQ(events[i + 2].zoom, 16);
    std::vector<std::uint64_t> done;
    // Tile events can arrive in any order, so their done counts are sorted before they are
    // compared with 1 to 9; the last two events are left out because they are export and done.
    for (std::size_t k = i + 3; k < events.size() - 2; ++k) done.push_back(events[k].done);
    std::sort(done.begin(), done.end());
    EXPECT_EQ(done, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // The export event comes after all tiles and carries the final counts, 9 of 9.
    const CutProgress& export_event = events[events.size() - 2];
    EXPECT_EQ(export_event.phase, "export");
    EXPECT_EQ(export_event.done, 9u);
    EXPECT_EQ(export_event.total, 9u);
    EXPECT_EQ(events.back().phase, "done");
    EXPECT_EQ(events.back().percent, 100.0);
}

// Each case breaks one thing, or two to show which check wins. An empty expected text stands for
// the image open failure, whose tail is the system's own text.
TEST(CutJob, ChecksInOrder) {
    CutFolder f("checks");
    struct Case {
        const char* name;
        std::function<void(StartCutRequest&)> change;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"probe failure wins over bad bounds",
         [](StartCutRequest& r) {
             // Both the image path and the bounds are bad, and the open failure is what comes
             // back, so the image is probed before the bounds are checked.
             r.options.imagePath = "/nonexistent/map.png";
             r.bounds->neLon = r.bounds->swLon;
         },
         ""},
        {"equal longitudes", [](StartCutRequest& r) { r.bounds->neLon = r.bounds->swLon; }, "无效的 SW/NE 范围"},
        {"equal latitudes", [](StartCutRequest& r) { r.bounds->neLat = r.bounds->swLat; }, "无效的 SW/NE 范围"},
        {"size from the request, zero",
         [](StartCutRequest& r) {
             // A zero width from the request gives no error of its own: the image is still probed,
             // and its open failure is what is reported.
             r.imageWidth = 0;
             r.imageHeight = 5;
             r.options.imagePath = "/nonexistent/map.png";
         },
         ""},
        {"no bounds, one point", [](StartCutRequest& r) {
             // Without bounds the cut works from control points, and a single point is too few.
             r.bounds.reset();
             r.points = {ControlPoint{0, 0, 116, 40}};
         }, "至少需要 2 个控制点"},
        {"min above max", [](StartCutRequest& r) {
             r.options.minZoom = 5;
             r.options.maxZoom = 4;
         }, "minZoom 不能大于 maxZoom"},
        {"max 23", [](StartCutRequest& r) {
             // Zoom 23 is one above the largest allowed level, 22.
             r.options.minZoom = 23;
             r.options.maxZoom = 23;
         }, "maxZoom 最大 22"},
        {"absolute template", [](StartCutRequest& r) { r.options.pathTemplate = "/tmp/{z}/{x}_{y}.{ext}"; },
         "路径模板无效：/tmp/{z}/{x}_{y}.{ext}"},
        {"template climbing out", [](StartCutRequest& r) { r.options.pathTemplate = "{z}/../../{x}_{y}.{ext}"; },
         "路径模板无效：{z}/../../{x}_{y}.{ext}"},
        {"unreadable image", [](StartCutRequest& r) {
             // With the size given and no output folder, the image open failure still wins. The
             // last case shows the folder error once the image can be read.
             r.imageWidth = 40;
             r.imageHeight = 30;
             r.options.imagePath = "/nonexistent/map.png";
             r.options.outputDir = "";
         }, ""},
        {"no output folder", [](StartCutRequest& r) { r.options.outputDir = ""; }, "请选择输出目录"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartCutRequest r = f.request();
        c.change(r);
        auto result = run_cut_job(r, {}, fresh_flag());
        ASSERT_FALSE(result.ok());
        if (c.expected.empty()) {
            EXPECT_EQ(result.error().rfind("无法打开图片: ", 0), 0u) << result.error();
        } else {
            EXPECT_EQ(result.error(), c.expected);
        }
        // Whichever check failed, no case may leave the output folder behind.
        EXPECT_FALSE(fs::exists(f.out));
    }
}

// An empty folder in which nothing can be made: read-only for a user, immutable for root
// (which a mode does not stop). Undone when it ends.
class UnwritableFolder {
public:
    // A user other than root is stopped by a mode of read and execute only. Root ignores modes, so
    // for root the immutable attribute is set through ioctl instead, and immutable_ records
    // whether that worked.
    explicit UnwritableFolder(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir_);
        if (::geteuid() != 0) {
            fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
            return;
        }
        const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        // The current flags are read first and one bit is added to them, so the folder's other
        // attributes stay as they were. Where these ioctls fail, immutable_ stays false and
        // mkdir_text later finds the folder usable.
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            immutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0) ::close(fd);
    }
    // The immutable bit has to be cleared before the mode can be changed back and before the
    // temporary folder can be removed.
    ~UnwritableFolder() {
        if (immutable_) {
            const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            int flags = 0;
            if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
            }
            ::close(fd);
        }
        // Full owner permissions are restored in both cases, so the temporary folder's cleanup can
        // delete the folder.
        fs::permissions(dir_, fs::perms::owner_all);
    }
    // The system's text for making a folder inside it; empty when it can be made after all.
    std::string mkdir_text() const {
        const fs::path probe = dir_ / "probe";
        // A probe that could be made is removed at once, so a folder that turns out to be writable
        // still ends up empty.
        if (::mkdir(probe.c_str(), 0777) == 0) {
            ::rmdir(probe.c_str());
            return {};
        }
        // errno is read right after the failed mkdir, before any other call can change it.
        return std::strerror(errno);
    }

private:
    fs::path dir_;
    // Set only when root's ioctl added the immutable bit; it tells the destructor to take the bit
    // off again.
    bool immutable_ = false;
};

// The image is opened before the output folder is claimed: an image that cannot be opened
// answers with its own text whatever the folder is; a readable one meets the folder's checks
// with their own texts.
TEST(CutJob, TheImageIsOpenedBeforeTheFolderIsClaimed) {
    CutFolder f("open_first");
    const fs::path missing = f.root / "src" / "missing.png";
    const fs::path file = f.root / "a-file";
    std::ofstream(file) << "not a folder";
    const fs::path unwritable = f.root / "unwritable";
    UnwritableFolder guard(unwritable);
    // This is the text the last case must get back from the cut, compared word for word.
    const std::string cannot_make = guard.mkdir_text();
    // Without a failure text there is nothing to compare the last case with, so the test skips.
    if (cannot_make.empty()) GTEST_SKIP() << "no folder here can be made unwritable";
    fs::create_directories(f.root / "foreign");
    std::ofstream(f.root / "foreign" / "notes.txt") << "mine";

    struct Case {
        const char* name;
        fs::path image;
        std::string output_dir;
        std::string expected;
    };
    const std::string no_image = "无法打开图片: No such file or directory";
    // The four missing-image cases all give the same open failure, whatever is wrong with the
    // folder. The last three use the real image, and each gets the folder's own text.
    const std::vector<Case> cases = {
        {"missing image, folder is a file", missing, file.string(), no_image},
        {"missing image, folder cannot be made", missing, "/proc/xyz/abc", no_image},
        {"missing image, folder of other files", missing, (f.root / "foreign").string(), no_image},
        {"missing image, folder nothing can be made in", missing, unwritable.string(), no_image},
        {"folder is a file", f.image, file.string(), "输出路径不是文件夹：" + file.string()},
        {"folder cannot be made", f.image, "/proc/xyz/abc", "无法创建输出目录：No such file or directory"},
        {"empty folder nothing can be made in", f.image, unwritable.string(), cannot_make},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartCutRequest r = f.request(16, 16);
        r.imageWidth = 40;  // as the page sends it: the size is not read from the file
        r.imageHeight = 30;
        r.options.imagePath = c.image.string();
        r.options.outputDir = c.output_dir;
        auto result = run_cut_job(r, {}, fresh_flag());
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.expected);
    }
    // Afterwards the file, the folder of other files and the unwritable folder are as they were:
    // no failed case claimed, cleared or filled any of them.
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(list_files(f.root / "foreign"), std::vector<std::string>{"notes.txt"});
    EXPECT_TRUE(fs::is_empty(unwritable));
}

// JPEG in capitals is taken as jpg, while jpg with a leading space is not recognised and becomes
// png; webp is kept. A tile size of 512 is kept, while 300 and 1024 fall back to 256. A template
// of only spaces, or an empty one, becomes the default.
TEST(CutJob, OptionNormalisation) {
    CutFolder f("options", 8, 6);
    struct Case {
        std::uint32_t tile_size;
        const char* format;
        const char* tmpl;
        std::uint32_t used_size;
        const char* ext;
        const char* used_template;
    };
    const Case cases[] = {
        {512, "JPEG", "   ", 512, "jpg", "{z}/{x}_{y}.{ext}"},
        {300, " jpg", "t/{z}/{x}/{y}.{ext}", 256, "png", "t/{z}/{x}/{y}.{ext}"},
        {1024, "webp", "", 256, "webp", "{z}/{x}_{y}.{ext}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        StartCutRequest r = f.request(16, 16);
        r.bounds = GeoBoundsDto{39.9035, 116.4045, 39.899, 116.399};  // north-east first is accepted
        r.options.tileSize = c.tile_size;
        r.options.format = c.format;
        r.options.pathTemplate = c.tmpl;
        auto result = run_cut_job(r, {}, fresh_flag());
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(result->tileSize, c.used_size);
        EXPECT_EQ(result->format, c.ext);
        EXPECT_EQ(result->pathTemplate, c.used_template);
        // Each tile file carries the extension of the format the cut settled on, not the one
        // requested.
        for (const auto& file : list_files(f.out / "tiles")) {
            EXPECT_EQ(fs::path(file).extension().string(), std::string(".") + c.ext);
        }
        // Every case must still write tiles after its options are changed.
        EXPECT_GT(result->tilesWritten, 0u);
    }
}

// Byte-identical files however many cuts this process ran before (encoders keep per-thread
// state between tiles and cuts).
TEST(CutJob, SameCutSameFiles) {
    // A cut into another folder runs first, so the encoders' per-thread state has already been
    // used before the two compared cuts.
    CutFolder earlier("repeat-earlier");
    ASSERT_TRUE(run_cut_job(earlier.request(), {}, fresh_flag()).ok());
    CutFolder f("repeat");
    ASSERT_TRUE(run_cut_job(f.request(), {}, fresh_flag()).ok());
    std::vector<std::vector<std::uint8_t>> first;
    const auto files = list_files(f.out);
    for (const auto& file : files) first.push_back(read_bytes(f.out / file));
    // The second cut into the same folder replaces the first and must give the same file list with
    // the same bytes.
    ASSERT_TRUE(run_cut_job(f.request(), {}, fresh_flag()).ok());
    ASSERT_EQ(list_files(f.out), files);
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(read_bytes(f.out / files[i]), first[i]) << files[i];
}

// A NUL byte would cut every tile path short: the template is refused before anything is
// loaded or touched.
TEST(CutJob, TemplateWithNulByteIsRefused) {
    CutFolder f("nul_template");
    StartCutRequest r = f.request();
    // The explicit length of 18 keeps the NUL and everything after it in the string; without it
    // the constructor would stop at the NUL.
    r.options.pathTemplate = std::string("{z}/{x}\0/{y}.{ext}", 18);
    EventLog log;
    auto result = run_cut_job(r, log.sink(), fresh_flag());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "路径模板无效：" + r.options.pathTemplate);
    EXPECT_FALSE(fs::exists(f.out));
    // No load event was sent, so the template was refused before the image was read.
    for (const auto& e : log.events()) EXPECT_NE(e.phase, "load");
}

// With the temporary folder in memory, a cut whose image and levels all fit in memory makes no
// file, and so no cache folder either (not even the folders above it).
TEST(CutJob, ACutThatNeedsNoFileMakesNoCacheFolder) {
    CutFolder f("no_cache");
    // The tmpfs mount and TMPDIR put the temporary folder in memory. XDG_CACHE_HOME points below
    // the test's root, so its absence can be checked afterwards.
    test::TmpfsMount tmpfs;
    if (!tmpfs.mounted) GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root)";
    const test::ScopedEnv tmpdir("TMPDIR", tmpfs.dir.path().string());
    const test::ScopedEnv cache("XDG_CACHE_HOME", (f.root / "cache").string());
    auto result = run_cut_job(f.request(), {}, fresh_flag());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->tilesWritten, 9u);
    EXPECT_FALSE(fs::exists(f.root / "cache"));
}

TEST(CutJob, NothingVisibleStillSucceeds) {
    CutFolder f("clear");
    // Every pixel has alpha 0, so no tile has anything visible and none is written; the page is
    // still written.
    write_png(f.image, 10, 10, [](std::uint32_t, std::uint32_t) { return 0x00FFFFFFu; });  // colour, alpha 0
    EventLog log;
    auto result = run_cut_job(f.request(), log.sink(), fresh_flag());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->tilesWritten, 0u);
    EXPECT_EQ(list_files(f.out), (std::vector<std::string>{"index.html"}));
    const auto events = log.events();
    // With no tiles written, the export event still reports done 0 out of a total of 1.
    EXPECT_EQ(events[events.size() - 2].done, 0u);
    EXPECT_EQ(events[events.size() - 2].total, 1u);
}

TEST(CutJob, PlanWithoutTiles) {
    CutFolder f("empty_plan");
    StartCutRequest r = f.request(3, 4);
    r.bounds = GeoBoundsDto{10.0, 181.0, 11.0, 182.0};  // wholly east of 180
    EventLog log;
    auto result = run_cut_job(r, log.sink(), fresh_flag());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->tilesWritten, 0u);
    const auto events = log.events();
    // Every cut event reports a total of 0, while the final event again carries a total of 1.
    for (const auto& e : events) {
        if (e.phase == "cut") {
            EXPECT_EQ(e.total, 0u);
        }
    }
    EXPECT_EQ(events.back().total, 1u);
}

// Zooms 0 to 22 over most of the globe give far too many tiles. The error names level 22 and its
// count, and it comes before the output folder is cleared, so the old page is still there.
TEST(CutJob, HugePlansFailUpFrontNamingTheTileCount) {
    CutFolder f("huge");
    fs::create_directories(f.out / "tiles");
    std::ofstream(f.out / "index.html") << "old";
    StartCutRequest r = f.request(0, 22);
    r.bounds = GeoBoundsDto{-60.0, -170.0, 60.0, 170.0};
    auto result = run_cut_job(r, {}, fresh_flag());
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().find("瓦片过多：第 22 级共 "), std::string::npos) << result.error();
    EXPECT_TRUE(fs::exists(f.out / "index.html"));  // nothing was cleared
}

}  // namespace
}  // namespace quorvelin
