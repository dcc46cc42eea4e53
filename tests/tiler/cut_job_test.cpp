#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "common/json_write.h"
#include "fixtures/mounts.h"
#include "fixtures/scoped_env.h"
#include "tiler/tile_plan.h"
#include "cut_fixture.h"

namespace quorvelin {
namespace {

using namespace quorvelin::testing;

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
    EXPECT_EQ(result->mapProvider, "tianditu");

    // The plan of events: 1, 2, loads, 4, 5, 6, per tile (9 tiles: every one), 8, 9.
    const auto events = log.events();
    ASSERT_GE(events.size(), 5u + 9u + 2u);
    EXPECT_EQ(events[0].phase, "prepare");
    EXPECT_EQ(events[0].percent, 1.0);
    EXPECT_EQ(events[0].zoom, 14);
    EXPECT_EQ(events[1].message, "正在加载原图…");
    std::size_t i = 2;
    while (events[i].phase == "load") {
        EXPECT_GE(events[i].percent, 2.0);
        EXPECT_LE(events[i].percent, 12.0);
        ++i;
    }
    EXPECT_EQ(events[i].message, "正在清空输出目录…");
    EXPECT_EQ(events[i + 1].message, "统计瓦片任务（40×30）…");
    EXPECT_EQ(events[i + 2].message, "开始切图（金字塔），共 9 张瓦片");
    EXPECT_EQ(events[i + 2].total, 9u);
    EXPECT_EQ(events[i + 2].zoom, 16);
    std::vector<std::uint64_t> done;
    for (std::size_t k = i + 3; k < events.size() - 2; ++k) done.push_back(events[k].done);
    std::sort(done.begin(), done.end());
    EXPECT_EQ(done, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    const CutProgress& export_event = events[events.size() - 2];
    EXPECT_EQ(export_event.phase, "export");
    EXPECT_EQ(export_event.done, 9u);
    EXPECT_EQ(export_event.total, 9u);
    EXPECT_EQ(events.back().phase, "done");
    EXPECT_EQ(events.back().percent, 100.0);
}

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
             r.options.imagePath = "/nonexistent/map.png";
             r.bounds->neLon = r.bounds->swLon;
         },
         ""},
        {"equal longitudes", [](StartCutRequest& r) { r.bounds->neLon = r.bounds->swLon; }, "无效的 SW/NE 范围"},
        {"equal latitudes", [](StartCutRequest& r) { r.bounds->neLat = r.bounds->swLat; }, "无效的 SW/NE 范围"},
        {"size from the request, zero",
         [](StartCutRequest& r) {
             r.imageWidth = 0;
             r.imageHeight = 5;
             r.options.imagePath = "/nonexistent/map.png";
         },
         ""},
        {"no bounds, one point", [](StartCutRequest& r) {
             r.bounds.reset();
             r.points = {ControlPoint{0, 0, 116, 40}};
         }, "至少需要 2 个控制点"},
        {"min above max", [](StartCutRequest& r) {
             r.options.minZoom = 5;
             r.options.maxZoom = 4;
         }, "minZoom 不能大于 maxZoom"},
        {"max 23", [](StartCutRequest& r) {
             r.options.minZoom = 23;
             r.options.maxZoom = 23;
         }, "maxZoom 最大 22"},
        {"absolute template", [](StartCutRequest& r) { r.options.pathTemplate = "/tmp/{z}/{x}_{y}.{ext}"; },
         "路径模板无效：/tmp/{z}/{x}_{y}.{ext}"},
        {"template climbing out", [](StartCutRequest& r) { r.options.pathTemplate = "{z}/../../{x}_{y}.{ext}"; },
         "路径模板无效：{z}/../../{x}_{y}.{ext}"},
        {"unreadable image", [](StartCutRequest& r) {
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
        EXPECT_FALSE(fs::exists(f.out));
    }
}

// An empty folder in which nothing can be made: read-only for a user, immutable for root
// (which a mode does not stop). Undone when it ends.
class UnwritableFolder {
public:
    explicit UnwritableFolder(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir_);
        if (::geteuid() != 0) {
            fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
            return;
        }
        const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            immutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0) ::close(fd);
    }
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
        fs::permissions(dir_, fs::perms::owner_all);
    }
    // The system's text for making a folder inside it; empty when it can be made after all.
    std::string mkdir_text() const {
        const fs::path probe = dir_ / "probe";
        if (::mkdir(probe.c_str(), 0777) == 0) {
            ::rmdir(probe.c_str());
            return {};
        }
        return std::strerror(errno);
    }

private:
    fs::path dir_;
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
    const std::string cannot_make = guard.mkdir_text();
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
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(list_files(f.root / "foreign"), std::vector<std::string>{"notes.txt"});
    EXPECT_TRUE(fs::is_empty(unwritable));
}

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
        for (const auto& file : list_files(f.out / "tiles")) {
            EXPECT_EQ(fs::path(file).extension().string(), std::string(".") + c.ext);
        }
        EXPECT_GT(result->tilesWritten, 0u);
    }
}

// Byte-identical files however many cuts this process ran before (encoders keep per-thread
// state between tiles and cuts).
TEST(CutJob, SameCutSameFiles) {
    CutFolder earlier("repeat-earlier");
    ASSERT_TRUE(run_cut_job(earlier.request(), {}, fresh_flag()).ok());
    CutFolder f("repeat");
    ASSERT_TRUE(run_cut_job(f.request(), {}, fresh_flag()).ok());
    std::vector<std::vector<std::uint8_t>> first;
    const auto files = list_files(f.out);
    for (const auto& file : files) first.push_back(read_bytes(f.out / file));
    ASSERT_TRUE(run_cut_job(f.request(), {}, fresh_flag()).ok());
    ASSERT_EQ(list_files(f.out), files);
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(read_bytes(f.out / files[i]), first[i]) << files[i];
}

TEST(CutJob, ReCutClearsOnlyAnEarlierOutput) {
    CutFolder f("recut");
    StartCutRequest first = f.request(14, 16);
    first.options.pathTemplate = "{z}/{x}/{y}.{ext}";
    ASSERT_TRUE(run_cut_job(first, {}, fresh_flag()).ok());
    // A link inside "tiles" is removed without touching its target.
    const fs::path target = f.root / "keep.txt";
    std::ofstream(target) << "keep";
    fs::create_symlink(target, f.out / "tiles" / "link");
    auto second = run_cut_job(f.request(16, 16), {}, fresh_flag());
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(list_files(f.out), (std::vector<std::string>{"index.html", "tiles/16/53957_24833.png",
                                                           "tiles/16/53957_24834.png", "tiles/16/53958_24833.png",
                                                           "tiles/16/53958_24834.png"}));
    EXPECT_TRUE(fs::exists(target));
}

// A folder that holds anything a cut did not make is refused before anything is loaded or
// removed, naming the first entry in its way by name; the folders of later projects made
// inside it are not in the way.
TEST(CutJob, FoldersWithOtherFilesAreRefusedBeforeLoading) {
    CutFolder f("foreign");
    const std::string text = "输出目录不为空，且不是切图输出目录：";
    const auto later_project = [&](const std::string& name) {
        fs::create_directories(f.out / name / "tiles" / "16");
        std::ofstream(f.out / name / "index.html") << "later page";
        std::ofstream(f.out / name / "tiles" / "16" / "1_1.png") << "later tile";
    };
    struct Case {
        const char* name;
        std::function<void()> lay_out;
        std::string in_the_way;  // empty: the cut goes ahead
    };
    const std::vector<Case> cases = {
        {"a file of the user's", [&] { std::ofstream(f.out / "notes.txt") << "mine"; }, "notes.txt"},
        {"the first by name of several",
         [&] {
             std::ofstream(f.out / "b.txt") << "b";
             fs::create_directories(f.out / "c");
             std::ofstream(f.out / "a.txt") << "a";
             fs::create_directories(f.out / "tiles");
         },
         "a.txt"},
        {"\"tiles\" as a file is not a cut's output", [&] { std::ofstream(f.out / "tiles") << "x"; }, "tiles"},
        {"a later project's folder beside a stray file",
         [&] {
             later_project("20261215-101010");
             std::ofstream(f.out / "zz.txt") << "z";
         },
         "zz.txt"},
        {"a project name on a file", [&] { std::ofstream(f.out / "20261215-101010") << "x"; }, "20261215-101010"},
        {"a link under a project name",
         [&] { fs::create_directory_symlink(f.root / "src", f.out / "20261215-101010"); }, "20261215-101010"},
        {"seven digits of date", [&] { later_project("2026121-101010"); }, "2026121-101010"},
        {"a time without its seconds", [&] { later_project("20261215-1010"); }, "20261215-1010"},
        {"later projects alone",
         [&] {
             later_project("20261215-101010");
             fs::create_directories(f.out / "20261216-090000");
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(f.out);
        fs::create_directories(f.out);
        c.lay_out();
        const auto before = list_files(f.out);
        EventLog log;
        auto result = run_cut_job(f.request(16, 16), log.sink(), fresh_flag());
        if (c.in_the_way.empty()) {
            ASSERT_TRUE(result.ok()) << result.error();
            continue;
        }
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), text + f.out.string() + "（" + c.in_the_way + "）");
        EXPECT_EQ(list_files(f.out), before);
        for (const auto& e : log.events()) EXPECT_NE(e.phase, "load");  // nothing was loaded
    }
    fs::remove_all(f.out);
    for (const auto& [out, entry] : {std::pair{f.root / "src", "map.png"}, std::pair{f.root, "src"}}) {
        // The image's own folder, or one above it.
        StartCutRequest r = f.request();
        r.options.outputDir = out.string();
        auto result = run_cut_job(r, {}, fresh_flag());
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), text + out.string() + "（" + entry + "）");
        EXPECT_TRUE(fs::exists(f.image));
    }
    for (const std::string holder : {"tiles", "20261215-101010"}) {
        // An image kept inside an earlier output's tiles folder, or inside a later project's
        // folder, would be lost by a clearing that reached it.
        fs::remove_all(f.out);
        fs::create_directories(f.out / holder);
        fs::copy_file(f.image, f.out / holder / "map.png");
        StartCutRequest r = f.request();
        r.options.imagePath = (f.out / holder / "map.png").string();
        EXPECT_EQ(run_cut_job(r, {}, fresh_flag()).error(), text + f.out.string() + "（" + holder + "）");
        EXPECT_TRUE(fs::exists(f.out / holder / "map.png"));
    }
}

// A new project's folder made inside the folder of an earlier one (both images in one folder):
// cutting the earlier project again leaves the later one byte for byte as it was, whatever a
// killed swap left in the folder.
TEST(CutJob, ReCutLeavesALaterProjectInsideTheFolderAsItWas) {
    CutFolder f("nested");
    ASSERT_TRUE(run_cut_job(f.request(15, 16), {}, fresh_flag()).ok());
    StartCutRequest later = f.request(16, 16);
    later.options.outputDir = (f.out / "20261215-101010").string();
    later.options.format = "jpg";
    ASSERT_TRUE(run_cut_job(later, {}, fresh_flag()).ok());
    const auto snapshot = [](const fs::path& dir) {
        std::map<std::string, std::vector<std::uint8_t>> files;
        for (const std::string& rel : list_files(dir)) files[rel] = read_bytes(dir / rel);
        return files;
    };
    const auto nested = snapshot(f.out / "20261215-101010");
    ASSERT_EQ(nested.count("index.html"), 1u);

    // What a cut killed part way through its swap leaves: the earlier page set aside, and the
    // holding folder with the new page still in it.
    fs::create_directories(f.out / ".quorvelin-cut-k1ll3d00" / "tiles");
    std::ofstream(f.out / ".quorvelin-cut-k1ll3d00" / "index.html") << "killed cut's page";
    fs::rename(f.out / "index.html", f.out / ".quorvelin-old-k1ll3d00-index.html");

    auto again = run_cut_job(f.request(14, 14), {}, fresh_flag());
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(snapshot(f.out / "20261215-101010"), nested);
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(f.out)) top.push_back(e.path().filename().string());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"20261215-101010", "index.html", "tiles"}));
    for (const std::string& rel : list_files(f.out / "tiles")) EXPECT_EQ(rel.rfind("14/", 0), 0u) << rel;
}

// A file put into the output folder while the image loads is not cleared away: the folder is
// checked again right before clearing.
TEST(CutJob, FolderIsCheckedAgainRightBeforeClearing) {
    CutFolder f("recheck");
    fs::create_directories(f.out / "tiles");  // an earlier cut's output: allowed at the start
    EventLog log;
    bool placed = false;
    log.on_event = [&](const CutProgress& p) {
        if (p.phase == "load" && !placed) {
            std::ofstream(f.out / "notes.txt") << "mine";
            placed = true;
        }
    };
    auto result = run_cut_job(f.request(), log.sink(), fresh_flag());
    ASSERT_TRUE(placed);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "输出目录不为空，且不是切图输出目录：" + f.out.string() + "（notes.txt）");
    std::string kept;
    std::getline(std::ifstream(f.out / "notes.txt"), kept);
    EXPECT_EQ(kept, "mine");
    EXPECT_TRUE(fs::is_directory(f.out / "tiles"));
}

// A relative folder would land wherever the program was started from: it is refused before
// the image is loaded or any folder is made.
TEST(CutJob, RelativeOutputFoldersAreRefusedBeforeAnythingIsMade) {
    CutFolder f("relative");
    const fs::path here = fs::current_path();
    for (const std::string dir : {"quorvelin-relative-out", "~/quorvelin-relative-out", "./quorvelin-relative-out",
                                  "../quorvelin-relative-out"}) {
        SCOPED_TRACE(dir);
        StartCutRequest r = f.request();
        r.options.outputDir = dir;
        EventLog log;
        auto result = run_cut_job(r, log.sink(), fresh_flag());
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), "输出目录必须是完整的绝对路径（以 / 开头）：" + dir);
        for (const auto& e : log.events()) EXPECT_NE(e.phase, "load");
        EXPECT_FALSE(fs::exists(here / "quorvelin-relative-out"));
        EXPECT_FALSE(fs::exists(here / "~"));
        EXPECT_FALSE(fs::exists(here.parent_path() / "quorvelin-relative-out"));
    }
}

// A folder in use by a running cut is refused to a second cut, which touches nothing of it;
// the first cut's tiles are all on disk, and the folder is free again once it has ended.
TEST(CutJob, ASecondCutIntoAFolderInUseIsRefused) {
    CutFolder f("in_use");
    fs::create_directories(f.out / "tiles" / "9");
    std::ofstream(f.out / "index.html") << "old";
    std::ofstream(f.out / "tiles" / "9" / "1_1.png") << "old tile";
    const std::string in_use = "输出目录正被另一个切图任务使用：" + f.out.string();
    struct Case {
        const char* name;
        std::function<bool(const CutProgress&)> when;
    };
    const std::vector<Case> cases = {
        {"while the image loads", [](const CutProgress& p) { return p.phase == "load"; }},
        {"when the tiles begin", [](const CutProgress& p) { return p.phase == "cut" && p.done == 0; }},
        {"while the page is written", [](const CutProgress& p) { return p.phase == "export"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EventLog log;
        bool tried = false;
        std::string second;
        std::vector<std::string> before, during;
        log.on_event = [&](const CutProgress& p) {
            if (tried || !c.when(p)) return;
            tried = true;
            before = list_files(f.out);
            // The second cut runs to its answer within the first one's event.
            auto result = run_cut_job(f.request(15, 15), {}, fresh_flag());
            second = result.ok() ? "succeeded" : result.error();
            during = list_files(f.out);
        };
        auto first = run_cut_job(f.request(17, 19), log.sink(), fresh_flag());
        ASSERT_TRUE(tried);
        EXPECT_EQ(second, in_use);
        EXPECT_EQ(during, before);
        ASSERT_TRUE(first.ok()) << first.error();
        EXPECT_EQ(list_files(f.out).size(), first->tilesWritten + 1);  // every tile reported is there
    }
    EXPECT_TRUE(run_cut_job(f.request(15, 15), {}, fresh_flag()).ok());
}

// The output folder, or only the cut's holding folder, removed while the cut runs: the cut
// fails saying so, makes nothing again, and never reports tiles that are not on disk.
TEST(CutJob, AFolderRemovedDuringTheCutFailsWithoutMakingItAgain) {
    CutFolder f("removed");
    const StartCutRequest request = f.request(17, 19);
    const TilePlan plan = plan_tile_levels(116.399, 39.899, 116.4045, 39.9035, 17, 19);
    const auto remove_fully = [](const fs::path& dir) {
        // Tiles may still be coming in while it goes: again until it is gone.
        std::error_code ec;
        while (fs::exists(dir)) fs::remove_all(dir, ec);
    };
    const auto holding_of = [&] {
        for (const auto& e : fs::directory_iterator(f.out)) {
            if (e.path().filename().string().rfind(".quorvelin-cut-", 0) == 0) return e.path();
        }
        return fs::path();
    };
    struct Case {
        const char* name;
        bool whole_folder;
        std::function<bool(const CutProgress&)> when;
    };
    const std::vector<Case> cases = {
        {"the folder, when the tiles begin", true, [](const CutProgress& p) { return p.phase == "cut" && p.done == 0; }},
        {"the folder, after the first tile", true, [](const CutProgress& p) { return p.phase == "cut" && p.done == 1; }},
        {"the folder, before the page", true, [](const CutProgress& p) { return p.phase == "export"; }},
        {"the holding folder, after the last tile", false,
         [&](const CutProgress& p) { return p.phase == "cut" && p.done == plan.total; }},
        {"the holding folder, before the page", false, [](const CutProgress& p) { return p.phase == "export"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(f.out);
        fs::create_directories(f.out / "tiles" / "9");
        std::ofstream(f.out / "index.html") << "old";
        std::ofstream(f.out / "tiles" / "9" / "1_1.png") << "old tile";
        EventLog log;
        std::atomic<bool> removed{false};
        log.on_event = [&](const CutProgress& p) {
            if (!c.when(p) || removed.exchange(true)) return;
            remove_fully(c.whole_folder ? f.out : holding_of());
        };
        auto result = run_cut_job(request, log.sink(), fresh_flag());
        ASSERT_TRUE(removed);
        ASSERT_FALSE(result.ok()) << result->tilesWritten << " tiles reported";
        EXPECT_EQ(result.error(), "切图期间输出目录被删除或移走：" + f.out.string());
        if (c.whole_folder) {
            EXPECT_FALSE(fs::exists(f.out));
        } else {
            EXPECT_EQ(list_files(f.out), (std::vector<std::string>{"index.html", "tiles/9/1_1.png"}));
            std::size_t entries = 0;
            for ([[maybe_unused]] const auto& e : fs::directory_iterator(f.out)) ++entries;
            EXPECT_EQ(entries, 2u);
        }
    }
}

// A NUL byte would cut every tile path short: the template is refused before anything is
// loaded or touched.
TEST(CutJob, TemplateWithNulByteIsRefused) {
    CutFolder f("nul_template");
    StartCutRequest r = f.request();
    r.options.pathTemplate = std::string("{z}/{x}\0/{y}.{ext}", 18);
    EventLog log;
    auto result = run_cut_job(r, log.sink(), fresh_flag());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "路径模板无效：" + r.options.pathTemplate);
    EXPECT_FALSE(fs::exists(f.out));
    for (const auto& e : log.events()) EXPECT_NE(e.phase, "load");
}

// Every cancel, however far the cut has come, leaves an earlier output exactly as it was and
// takes the tiles written so far away with their holding folder.
TEST(CutJob, CancelLeavesTheEarlierOutputAsItWas) {
    CutFolder f("cancel");
    // Zooms 17 to 19: the highest level has many more tiles than there are workers, so a
    // cancel seen by one tile's worker always reaches tiles of the same level still to come.
    const StartCutRequest request = f.request(17, 19);
    const TilePlan plan = plan_tile_levels(116.399, 39.899, 116.4045, 39.9035, 17, 19);
    const std::uint64_t top = plan.levels[0].count;
    ASSERT_GT(top, 40u);
    const auto earlier_output = [&] {
        fs::remove_all(f.out);
        fs::create_directories(f.out / "tiles" / "18");
        std::ofstream(f.out / "index.html") << "old";
        std::ofstream(f.out / "tiles" / "18" / "1_2.png") << "old tile";
    };
    struct Case {
        const char* name;
        std::function<bool(const CutProgress&)> when;
    };
    const std::vector<Case> cases = {
        {"while loading", [](const CutProgress& p) { return p.phase == "load"; }},
        {"before the first tile", [](const CutProgress& p) { return p.phase == "cut" && p.done == 0; }},
        {"within the highest level", [](const CutProgress& p) { return p.phase == "cut" && p.done == 1; }},
        {"at the highest level's last tile", [&](const CutProgress& p) { return p.phase == "cut" && p.done == top; }},
        {"at the last tile", [&](const CutProgress& p) { return p.phase == "cut" && p.done == plan.total; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        earlier_output();
        auto flag = fresh_flag();
        EventLog log;
        bool seen = false;
        log.on_event = [&](const CutProgress& p) {
            if (c.when(p)) {
                flag->store(true);
                seen = true;
            }
        };
        auto result = run_cut_job(request, log.sink(), flag);
        ASSERT_TRUE(seen);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), "已取消");
        EXPECT_EQ(list_files(f.out), (std::vector<std::string>{"index.html", "tiles/18/1_2.png"}));
        std::string page;
        std::getline(std::ifstream(f.out / "index.html"), page);
        EXPECT_EQ(page, "old");
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(f.out)) ++entries;
        EXPECT_EQ(entries, 2u);  // no holding folder is left behind
    }
    // A cut into a folder that did not exist leaves none behind.
    fs::remove_all(f.out);
    auto flag = fresh_flag();
    EventLog log;
    log.on_event = [&](const CutProgress& p) {
        if (p.phase == "cut" && p.done == 1) flag->store(true);
    };
    EXPECT_EQ(run_cut_job(request, log.sink(), flag).error(), "已取消");
    EXPECT_FALSE(fs::exists(f.out));
}

// While the tiles are being made, the earlier output is still there and the new tiles wait in
// a holding folder beside it; a holding folder left by a killed cut counts as the cut's own
// and is cleared with the earlier output.
TEST(CutJob, TilesWaitInAHoldingFolderUntilTheCutHasSucceeded) {
    CutFolder f("holding");
    fs::create_directories(f.out / "tiles" / "9");
    std::ofstream(f.out / "index.html") << "old";
    std::ofstream(f.out / "tiles" / "9" / "1_1.png") << "old tile";
    fs::create_directories(f.out / ".quorvelin-cut-abc123" / "tiles" / "19");
    std::ofstream(f.out / ".quorvelin-cut-abc123" / "tiles" / "19" / "5_5.png") << "left by a killed cut";
    EventLog log;
    bool looked = false;
    std::vector<std::string> during;
    log.on_event = [&](const CutProgress& p) {
        if (p.phase == "cut" && p.done > 0 && !looked) {
            looked = true;
            during = list_files(f.out);
        }
    };
    auto result = run_cut_job(f.request(17, 19), log.sink(), fresh_flag());
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_TRUE(looked);
    EXPECT_NE(std::find(during.begin(), during.end(), "index.html"), during.end());
    EXPECT_NE(std::find(during.begin(), during.end(), "tiles/9/1_1.png"), during.end());
    const std::vector<std::string> after = list_files(f.out);
    EXPECT_EQ(std::find(after.begin(), after.end(), "tiles/9/1_1.png"), after.end());
    for (const auto& name : after) {
        EXPECT_TRUE(name == "index.html" || name.rfind("tiles/1", 0) == 0) << name;
    }
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(f.out)) ++entries;
    EXPECT_EQ(entries, 2u);
    EXPECT_EQ(after.size(), result->tilesWritten + 1);
}

// An image whose data breaks off part way fails the cut with the decoder's text after the
// highest level has begun from the rows before the break, and an earlier output stays.
// The image's rows still arrive while the tiles are made; its load messages stop where the
// tiles' begin, so the bar never goes back.
TEST(CutJob, EventsGoForwardWhileTheImageStillLoads) {
    CutFolder f("forward", 3000, 2400);
    EventLog log;
    auto result = run_cut_job(f.request(15, 19), log.sink(), fresh_flag());
    ASSERT_TRUE(result.ok()) << result.error();
    const auto events = log.events();
    // Tile events leave the workers in no set order, so only the phases are held to it: once
    // the tiles have begun at 15 %, nothing lower comes.
    bool tiles_begun = false;
    double before_tiles = 0.0;
    for (const auto& e : events) {
        tiles_begun = tiles_begun || e.phase == "cut";
        if (tiles_begun) {
            EXPECT_NE(e.phase, "load") << e.message;
            EXPECT_GE(e.percent, 15.0) << e.phase << " " << e.message;
        } else {
            EXPECT_GE(e.percent, before_tiles) << e.phase << " " << e.message;
            before_tiles = e.percent;
        }
    }
    EXPECT_TRUE(tiles_begun);
    EXPECT_EQ(events.back().phase, "done");
}

// The image's load ends on a thread of its own, and may end only after the job has reported
// 13 %: here the job's thread is held at that event until the load has made its last report.
// None of the load's reports follows the 13 % event, so the bar never goes back.
TEST(CutJob, NoLoadEventFollowsTheClearingEvenWhenTheLoadEndsLate) {
    CutFolder f("late_load");
    std::mutex mutex;
    std::condition_variable changed;
    bool load_ended = false;
    std::vector<CutProgress> events;
    const CutProgressSink sink = [&](const CutProgress& p) {
        std::unique_lock lock(mutex);
        events.push_back(p);
        if (p.percent == 13.0) changed.wait(lock, [&] { return load_ended; });
    };
    // The load's own last report is "原图已加载" (fraction 1), made on its thread once every
    // row is there.
    const ImageLoadStart start_load = [&](const std::string& path, const LoadProgress& progress) {
        return start_pixel_store_load(path, [&, progress](const std::string& message, double fraction) {
            progress(message, fraction);
            if (fraction < 1.0) return;
            std::lock_guard lock(mutex);
            load_ended = true;
            changed.notify_all();
        });
    };
    auto result = run_cut_job(f.request(), sink, fresh_flag(), start_load);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(load_ended);

    std::lock_guard lock(mutex);
    const auto clearing = std::find_if(events.begin(), events.end(), [](const CutProgress& e) { return e.percent == 13.0; });
    ASSERT_NE(clearing, events.end());
    EXPECT_EQ(clearing->message, "正在清空输出目录…");
    for (auto e = events.begin(); e != clearing; ++e) EXPECT_LE(e->percent, 12.0) << e->message;
    for (auto e = clearing; e != events.end(); ++e) {
        EXPECT_NE(e->phase, "load") << e->message;
        EXPECT_GE(e->percent, 13.0) << e->message;
    }
    EXPECT_EQ(events.back().phase, "done");
}

TEST(CutJob, AnImageThatBreaksOffPartWayLeavesTheEarlierOutput) {
    CutFolder f("broken", 1200, 900);
    auto bytes = read_bytes(f.image);
    bytes.resize(bytes.size() * 3 / 5);
    {
        std::ofstream out(f.image, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    fs::create_directories(f.out / "tiles" / "9");
    std::ofstream(f.out / "index.html") << "old";
    std::ofstream(f.out / "tiles" / "9" / "1_1.png") << "old tile";
    EventLog log;
    auto result = run_cut_job(f.request(15, 18), log.sink(), fresh_flag());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().rfind("无法打开图片: ", 0), 0u) << result.error();
    EXPECT_EQ(list_files(f.out), (std::vector<std::string>{"index.html", "tiles/9/1_1.png"}));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(f.out)) ++entries;
    EXPECT_EQ(entries, 2u);
}

TEST(CutJob, AFileThatCannotBeWrittenFailsTheCutWithTheSystemText) {
    CutFolder f("unwritable");
    StartCutRequest r = f.request(15, 16);
    r.options.pathTemplate = "{z}/" + std::string(300, 'a') + "{x}_{y}.{ext}";
    auto result = run_cut_job(r, {}, fresh_flag());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "File name too long");
    EXPECT_FALSE(fs::exists(f.out));  // the folder the cut made for itself is gone again
}

// With the temporary folder in memory, a cut whose image and levels all fit in memory makes no
// file, and so no cache folder either (not even the folders above it).
TEST(CutJob, ACutThatNeedsNoFileMakesNoCacheFolder) {
    CutFolder f("no_cache");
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
    write_png(f.image, 10, 10, [](std::uint32_t, std::uint32_t) { return 0x00FFFFFFu; });  // colour, alpha 0
    EventLog log;
    auto result = run_cut_job(f.request(), log.sink(), fresh_flag());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->tilesWritten, 0u);
    EXPECT_EQ(list_files(f.out), (std::vector<std::string>{"index.html"}));
    const auto events = log.events();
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
    for (const auto& e : events) {
        if (e.phase == "cut") {
            EXPECT_EQ(e.total, 0u);
        }
    }
    EXPECT_EQ(events.back().total, 1u);
}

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
