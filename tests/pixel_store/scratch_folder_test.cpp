// Where the store's temporary files go: never into a folder that is memory while a disk folder
// is there, decided from the file system's type; and, where the test may mount a tmpfs, the
// store's files of a real load.

#include <sys/mount.h>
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

#include "pixel_store/pixel_store.h"
#include "pixel_store/scratch_folder.h"
#include "fixtures/temp_folder.h"
#include "pixel_store/test_images.h"

namespace quorvelin {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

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

// Sets an environment variable for its lifetime.
class EnvSetting {
public:
    EnvSetting(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvSetting() {
        if (saved_) ::setenv(name_, saved_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> saved_;
};

// A tmpfs mounted on a folder of the test's own, unmounted at the end.
struct TmpfsMount {
    TempFolder dir;
    bool mounted = false;
    TmpfsMount() { mounted = ::geteuid() == 0 && ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64m") == 0; }
    ~TmpfsMount() {
        if (mounted) ::umount2(dir.path().c_str(), MNT_DETACH);
    }
};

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
// file of the cache folder (made for the owner alone); with the cache folder in memory as well,
// the file stays in the temporary folder, which then counts as memory.
TEST(PixelStoreScratch, TmpfsTemporaryFolderSendsTheStoreToTheCacheFolder) {
    TmpfsMount tmpfs;
    if (!tmpfs.mounted) GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root)";
    TempFolder disk;
    const EnvSetting tmpdir("TMPDIR", tmpfs.dir.path().string());
    const auto file = disk.path() / "large.png";
    const std::uint32_t w = 256, h = 64;
    testing::write_png(file, {w, h, PNG_COLOR_TYPE_RGB, 8, false, std::vector<std::uint8_t>(w * h * 3, 9), {}, {}});

    {
        const EnvSetting cache("XDG_CACHE_HOME", (disk.path() / "cache").string());
        const fs::path app_cache = disk.path() / "cache" / "cn.pemtra.quorvelin";
        const ScratchFolder folder = find_scratch_folder();
        EXPECT_EQ(folder.path, app_cache);
        EXPECT_FALSE(folder.in_memory);
        struct stat info {};
        ASSERT_EQ(::stat(app_cache.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);

        auto store = load_pixel_store(file, {}, 0);
        ASSERT_TRUE(store) << store.error();
        EXPECT_TRUE(store->on_disk());
        EXPECT_EQ(mapped_temp_files_in(app_cache), 1);
        EXPECT_EQ(mapped_temp_files_in(tmpfs.dir.path()), 0);
        EXPECT_EQ(store->get_pixel(w - 1, h - 1), 0xff090909u);
        store->release();
        EXPECT_TRUE(fs::is_empty(app_cache)) << "the file was unlinked when it was made";
    }
    {
        const EnvSetting cache("XDG_CACHE_HOME", (tmpfs.dir.path() / "cache").string());
        const ScratchFolder folder = find_scratch_folder();
        EXPECT_EQ(folder.path, tmpfs.dir.path());
        EXPECT_TRUE(folder.in_memory);
    }
}

}  // namespace
}  // namespace quorvelin
