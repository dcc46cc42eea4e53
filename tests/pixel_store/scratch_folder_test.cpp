// Where the store's temporary files go: never into a folder that is memory while a disk folder
// that takes files is there, decided from the file system's type and a file made there; and,
// where the test may mount file systems, the store's files of a real load and probe.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <png.h>

#include "fixtures/mounts.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_folder.h"
#include "pixel_store/image_probe.h"
#include "pixel_store/pixel_store.h"
#include "pixel_store/scratch_folder.h"
#include "pixel_store/test_images.h"

namespace quorvelin {
namespace {

namespace fs = std::filesystem;
using test::ReadOnlyBind;
using test::ScopedEnv;
using test::TempFolder;
using test::TmpfsMount;

constexpr std::uint64_t kExt4Magic = 0xef53;
constexpr std::uint64_t kOverlayMagic = 0x794c7630;

TEST(PixelStoreScratch, MemoryFileSystemsAreKnownByTheirType) {
    EXPECT_TRUE(is_memory_file_system(kTmpfsMagic));
    EXPECT_TRUE(is_memory_file_system(kRamfsMagic));
    EXPECT_FALSE(is_memory_file_system(kExt4Magic));
    EXPECT_FALSE(is_memory_file_system(kOverlayMagic));
    EXPECT_FALSE(is_memory_file_system(0));
}

TEST(PixelStoreScratch, FilesLeaveAMemoryFolderForADiskOne) {
    const FolderFacts disk_temp{"/var/tmp", false, 100};
    const FolderFacts memory_temp{"/tmp", true, 200};
    const FolderFacts disk_cache{"/home/u/.cache/cn.pemtra.quorvelin", false, 300};
    const FolderFacts memory_cache{"/run/user/1/cache/cn.pemtra.quorvelin", true, 400};
    const FolderFacts locked_cache{"/home/u/.cache/cn.pemtra.quorvelin", false, 300, false};
    struct Case {
        const char* name;
        FolderFacts temp;
        std::optional<FolderFacts> cache;
        fs::path path;
        bool in_memory;
        std::optional<std::uint64_t> free_space;
    };
    const Case cases[] = {
        {"temporary folder on disk", disk_temp, disk_cache, "/var/tmp", false, 100},
        {"temporary folder on disk, no cache", disk_temp, std::nullopt, "/var/tmp", false, 100},
        {"tmpfs, cache on disk", memory_temp, disk_cache, disk_cache.path, false, 300},
        {"tmpfs, no cache folder", memory_temp, std::nullopt, "/tmp", true, 200},
        {"tmpfs, cache in memory too", memory_temp, memory_cache, "/tmp", true, 200},
        {"tmpfs, cache on disk that takes no file", memory_temp, locked_cache, "/tmp", true, 200},
        {"temporary folder on disk, cache takes no file", disk_temp, locked_cache, "/var/tmp", false, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScratchFolder chosen = choose_scratch_folder(c.temp, c.cache);
        EXPECT_EQ(chosen.path, c.path);
        EXPECT_EQ(chosen.in_memory, c.in_memory);
        EXPECT_EQ(chosen.free_space, c.free_space);
    }
}

TEST(PixelStoreScratch, CacheFolderFromTheEnvironment) {
    const std::optional<fs::path> home = fs::path("/home/u");
    EXPECT_EQ(app_cache_folder("/data/cache", home), fs::path("/data/cache/cn.pemtra.quorvelin"));
    EXPECT_EQ(app_cache_folder("relative/cache", home), fs::path("/home/u/.cache/cn.pemtra.quorvelin"));
    EXPECT_EQ(app_cache_folder("", home), fs::path("/home/u/.cache/cn.pemtra.quorvelin"));
    EXPECT_EQ(app_cache_folder(nullptr, home), fs::path("/home/u/.cache/cn.pemtra.quorvelin"));
    EXPECT_EQ(app_cache_folder("/data/cache", std::nullopt), fs::path("/data/cache/cn.pemtra.quorvelin"));
    EXPECT_EQ(app_cache_folder(nullptr, std::nullopt), std::nullopt);
}

// Mappings of this process backed by a deleted ".tmp" file in `folder`.
int mapped_temp_files_in(const fs::path& folder) {
    std::ifstream maps("/proc/self/maps");
    const std::string prefix = folder.string() + "/.tmp";
    int n = 0;
    for (std::string line; std::getline(maps, line);) {
        n += line.find(prefix) != std::string::npos && line.find("(deleted)") != std::string::npos ? 1 : 0;
    }
    return n;
}

// With the temporary folder on a real tmpfs, an image above the memory threshold is held in a
// file of the cache folder (made for the owner alone when the file is); with the cache folder in memory as well,
// the file stays in the temporary folder, which then counts as memory.
TEST(PixelStoreScratch, TmpfsTemporaryFolderSendsTheStoreToTheCacheFolder) {
    TmpfsMount tmpfs;
    if (!tmpfs.mounted) GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root)";
    TempFolder disk;
    const ScopedEnv tmpdir("TMPDIR", tmpfs.dir.path().string());
    const auto file = disk.path() / "large.png";
    const std::uint32_t w = 256, h = 64;
    testing::write_png(file, {w, h, PNG_COLOR_TYPE_RGB, 8, false, std::vector<std::uint8_t>(w * h * 3, 9), {}, {}});

    {
        const ScopedEnv cache("XDG_CACHE_HOME", (disk.path() / "cache").string());
        const fs::path app_cache = disk.path() / "cache" / "cn.pemtra.quorvelin";
        const ScratchFolder folder = find_scratch_folder();
        EXPECT_EQ(folder.path, app_cache);
        EXPECT_FALSE(folder.in_memory);

        auto store = load_pixel_store(file, {}, 0);
        ASSERT_TRUE(store) << store.error();
        struct stat info {};
        ASSERT_EQ(::stat(app_cache.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        EXPECT_TRUE(store->on_disk());
        EXPECT_EQ(mapped_temp_files_in(app_cache), 1);
        EXPECT_EQ(mapped_temp_files_in(tmpfs.dir.path()), 0);
        EXPECT_EQ(store->get_pixel(w - 1, h - 1), 0xff090909u);
        store->release();
        EXPECT_TRUE(fs::is_empty(app_cache)) << "the file was unlinked when it was made";
    }
    {
        const ScopedEnv cache("XDG_CACHE_HOME", (tmpfs.dir.path() / "cache").string());
        const ScratchFolder folder = find_scratch_folder();
        EXPECT_EQ(folder.path, tmpfs.dir.path());
        EXPECT_TRUE(folder.in_memory);
    }
}

// Whether a folder takes files is tried: its mode bits stop everyone but root, a read-only
// mount stops root as well.
TEST(PixelStoreScratch, AFolderTakesFilesWhenOneCanBeMadeInIt) {
    TempFolder plain;
    TempFolder no_write;
    fs::permissions(no_write.path(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_TRUE(can_make_files_in(plain.path()));
    EXPECT_TRUE(fs::is_empty(plain.path())) << "the file made to try is gone";
    EXPECT_EQ(can_make_files_in(no_write.path()), ::geteuid() == 0) << "root passes by the mode bits";
    EXPECT_FALSE(can_make_files_in(plain.path() / "missing"));

    ReadOnlyBind read_only(plain.path());
    if (!read_only.mounted) GTEST_SKIP() << "a read-only bind mount cannot be made here (needs root)";
    EXPECT_FALSE(can_make_files_in(read_only.path()));
}

// With the temporary folder on a tmpfs and the cache folder on a disk mounted read-only, the
// store's file stays in the temporary folder, counted as memory, and the probe of an image
// above the memory threshold succeeds: whether the cache folder was made earlier (the owner's,
// mode 0700) or would be made inside the read-only folder.
TEST(PixelStoreScratch, ACacheFolderThatTakesNoFileLeavesTheFilesInMemory) {
    TmpfsMount tmpfs;
    if (!tmpfs.mounted) GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root)";
    TempFolder disk;
    const fs::path made_cache = disk.path() / "made" / "cn.pemtra.quorvelin";
    fs::create_directories(made_cache);
    fs::permissions(made_cache, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(disk.path() / "unmade");
    const ReadOnlyBind made(disk.path() / "made");
    const ReadOnlyBind unmade(disk.path() / "unmade");
    if (!made.mounted || !unmade.mounted) GTEST_SKIP() << "a read-only bind mount cannot be made here";
    const ScopedEnv tmpdir("TMPDIR", tmpfs.dir.path().string());
    const auto file = disk.path() / "large.jpg";
    const std::uint32_t w = 256, h = 64;
    testing::write_jpeg(file, w, h, 3, std::vector<std::uint8_t>(w * h * 3, 9));

    struct Case {
        const char* name;
        fs::path cache_home;
    };
    const Case cases[] = {
        {"cache folder made earlier", made.path()},
        {"cache folder still to be made", unmade.path() / "cache"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv cache("XDG_CACHE_HOME", c.cache_home.string());
        const ScratchFolder folder = find_scratch_folder();
        EXPECT_EQ(folder.path, tmpfs.dir.path());
        EXPECT_TRUE(folder.in_memory);
        // A memory threshold of 0: the preview is sampled from the store's temporary file.
        auto probed = run_probe_job(file.string(), {}, 0);
        ASSERT_TRUE(probed) << probed.error();
        EXPECT_EQ(probed->width, w);
        EXPECT_EQ(probed->height, h);
    }
}

// The cache folder is made only when a file is to go into it: a probe whose image fits in memory
// leaves none behind, not even the folders above it; the first store on disk makes it.
TEST(PixelStoreScratch, TheCacheFolderIsMadeOnlyForAFile) {
    TmpfsMount tmpfs;
    if (!tmpfs.mounted) GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root)";
    TempFolder disk;
    const ScopedEnv tmpdir("TMPDIR", tmpfs.dir.path().string());
    const ScopedEnv cache("XDG_CACHE_HOME", (disk.path() / "cache").string());
    const auto file = disk.path() / "small.png";
    const std::uint32_t w = 64, h = 32;
    testing::write_png(file, {w, h, PNG_COLOR_TYPE_RGB, 8, false, std::vector<std::uint8_t>(w * h * 3, 9), {}, {}});

    EXPECT_EQ(find_scratch_folder().path, disk.path() / "cache" / "cn.pemtra.quorvelin");
    auto probed = run_probe_job(file.string(), {});
    ASSERT_TRUE(probed) << probed.error();
    auto in_memory = load_pixel_store(file, {});
    ASSERT_TRUE(in_memory) << in_memory.error();
    EXPECT_FALSE(in_memory->on_disk());
    EXPECT_FALSE(fs::exists(disk.path() / "cache"));

    auto on_disk = load_pixel_store(file, {}, 0);
    ASSERT_TRUE(on_disk) << on_disk.error();
    EXPECT_TRUE(on_disk->on_disk());
    EXPECT_TRUE(fs::is_directory(disk.path() / "cache" / "cn.pemtra.quorvelin"));
}

}  // namespace
}  // namespace quorvelin
