// A load paced by its reader (start_pixel_store_load with decode_ahead): the decoder stays
// within its window of the rows given back, goes further for a reader waiting for far rows
// (which a memory file then keeps in a disk file), and the whole load reads one opening of
// the image.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

#include "pixel_store/pixel_store.h"
#include "pixel_store/store_load.h"
#include "fixtures/temp_folder.h"
#include "pixel_store/test_images.h"

namespace quorvelin {
namespace {

using test::TempFolder;

// 8 MiB of RGBA. Paced to 256 KiB ahead: streamed pieces of 4 rows, a window of 16 rows; in
// memory, batches of 16 rows, a window of 32.
constexpr std::uint32_t kWidth = 4096;
constexpr std::uint32_t kHeight = 512;
constexpr std::size_t kStride = std::size_t{kWidth} * 4;
constexpr std::uint64_t kAhead = 256 * 1024;

std::vector<std::uint8_t> pattern(std::uint32_t seed) {
    std::vector<std::uint8_t> p(kStride * kHeight);
    for (std::size_t i = 0; i < p.size(); i += 4) {
        const auto x = static_cast<std::uint32_t>(i / 4 % kWidth);
        const auto y = static_cast<std::uint32_t>(i / 4 / kWidth);
        p[i] = static_cast<std::uint8_t>(x * 3 + y * 7 + seed);
        p[i + 1] = static_cast<std::uint8_t>(y ^ seed);
        p[i + 2] = static_cast<std::uint8_t>(x >> 4);
        p[i + 3] = static_cast<std::uint8_t>(255 - (x & 31));
    }
    return p;
}

void write_pattern_png(const std::filesystem::path& file, const std::vector<std::uint8_t>& rgba) {
    testing::write_png(file, {kWidth, kHeight, PNG_COLOR_TYPE_RGBA, 8, false, rgba, {}, {}});
}

bool rows_match(const PixelStore& store, const std::vector<std::uint8_t>& rgba, std::uint32_t y0, std::uint32_t y1) {
    return y1 <= y0 || std::memcmp(store.row(y0), rgba.data() + y0 * kStride, (y1 - y0) * kStride) == 0;
}

// The allocated bytes of the store's memory files among this process's descriptors.
std::uint64_t memory_file_bytes() {
    std::uint64_t total = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    char target[256];
    while (const dirent* e = ::readdir(dir)) {
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        struct stat info {};
        if (std::strncmp(target, "/memfd:quorvelin-pixels", 23) == 0 && ::stat(link.c_str(), &info) == 0) {
            total += static_cast<std::uint64_t>(info.st_blocks) * 512;
        }
    }
    ::closedir(dir);
    return total;
}

struct Placement {
    const char* name;
    std::uint64_t memory_limit;
    bool spare_memory_file;
    std::uint32_t step;    // rows per piece or batch
    std::uint32_t window;  // rows the decoder may run ahead
    int mapped_temp_files_far;  // while a reader has waited for far rows
};
const Placement kPlacements[] = {
    {"in memory", kPixelStoreMemoryLimit, false, 16, 32, 0},
    {"disk file", 0, false, 4, 16, 1},
    {"memory file", 0, true, 4, 16, 1},  // the spill
};

// The room the decoder waits for: the rows given back plus the window, the rows a reader waits
// for, no limit once unpaced; whatever lets it go wakes a decoder waiting.
TEST(PacedLoad, RoomFollowsTheReader) {
    PixelStoreLoad load;
    load.window = 256;
    EXPECT_EQ(load.decode_limit(), 256u);
    bool within = false;
    EXPECT_TRUE(load.wait_for_room(255, within));
    EXPECT_TRUE(within);
    load.give_back(100);
    EXPECT_EQ(load.decode_limit(), 356u);
    load.give_back(50);  // never backwards
    EXPECT_EQ(load.decode_limit(), 356u);
    load.want(1000);
    EXPECT_EQ(load.decode_limit(), 1000u);
    EXPECT_TRUE(load.wait_for_room(999, within));
    EXPECT_FALSE(within) << "only a waiting reader lets row 999 through";
    load.give_back(900);
    EXPECT_EQ(load.decode_limit(), 1156u);
    load.unpace();
    EXPECT_EQ(load.decode_limit(), UINT32_MAX);
    EXPECT_TRUE(load.wait_for_room(4000000000u, within));
    EXPECT_TRUE(within);

    struct Release {
        const char* name;
        void (*release)(PixelStoreLoad&);
        bool goes_on;
        bool within;
    };
    const Release releases[] = {
        {"rows given back", [](PixelStoreLoad& l) { l.give_back(5000); }, true, true},
        {"a reader waiting", [](PixelStoreLoad& l) { l.want(5001); }, true, false},
        {"unpaced", [](PixelStoreLoad& l) { l.unpace(); }, true, true},
        {"stopped", [](PixelStoreLoad& l) { l.request_stop(); }, false, false},
    };
    for (const Release& r : releases) {
        SCOPED_TRACE(r.name);
        PixelStoreLoad waiting;
        waiting.window = 16;
        bool goes_on = !r.goes_on;
        bool in = !r.within;
        std::thread decoder([&] { goes_on = waiting.wait_for_room(5000, in); });
        r.release(waiting);
        decoder.join();  // never returns if the decoder is not woken
        EXPECT_EQ(goes_on, r.goes_on);
        if (r.goes_on) {
            EXPECT_EQ(in, r.within);
        }
    }
}

// A reader that asks only for rows inside the window and gives rows back as it goes keeps the
// decoder within its window: never more rows ready than the limit allows, the memory file never
// holding more than the window, nothing spilled, every row as decoded.
TEST(PacedLoad, DecoderStaysWithinTheWindowOfTheRowsGivenBack) {
    TempFolder tmp({.as_system_temp = true});
    const auto rgba = pattern(0);
    const auto file = tmp.path() / "a.png";
    write_pattern_png(file, rgba);
    for (const Placement& p : kPlacements) {
        SCOPED_TRACE(p.name);
        auto store = start_pixel_store_load(file, {}, p.memory_limit, p.spare_memory_file, kAhead);
        ASSERT_TRUE(store) << store.error();
        EXPECT_EQ(store->decode_limit(), p.window);
        std::uint32_t wrong = 0, beyond = 0;
        std::uint64_t most_held = 0;
        for (std::uint32_t y = 0; y < kHeight; y += 8) {
            const std::uint32_t limit = store->decode_limit();
            ASSERT_LE(y + 8, limit) << "the window always has room for the next rows";
            EXPECT_GE(store->wait_rows(y + 8), y + 8);
            // The decoder starts a piece only below the limit, and finishes it.
            if (store->rows_ready() >= std::min(limit + p.step, kHeight + 1)) ++beyond;
            if (!rows_match(*store, rgba, y, y + 8)) ++wrong;
            most_held = std::max(most_held, memory_file_bytes());
            store->discard_rows(y + 4);
            EXPECT_EQ(store->decode_limit(), std::min(y + 4 + p.window, kHeight));
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(beyond, 0u);
        if (p.spare_memory_file) {
            EXPECT_GT(most_held, 0u);
            EXPECT_LE(most_held, (p.window + 2 * p.step) * kStride + 4096);
        }
        EXPECT_EQ(tmp.mapped_temp_files(), p.spare_memory_file ? 0 : p.mapped_temp_files_far) << "nothing spilled";
        ASSERT_TRUE(store->finish_load());
        EXPECT_EQ(store->decode_limit(), kHeight);
        store->release();
        EXPECT_EQ(tmp.mapped_temp_files(), 0);
        EXPECT_TRUE(tmp.entries().empty());
    }
}

// A reader that needs the last rows first (a rotated or mirrored fit) waits for them without
// giving anything back: the decoder goes on for it, the rows are all there and right, and a
// memory file keeps the rows past its window in a disk file mapped in their place.
TEST(PacedLoad, ReaderWaitingForFarRowsGetsThemFromTheDiskFile) {
    TempFolder tmp({.as_system_temp = true});
    const auto rgba = pattern(1);
    const auto file = tmp.path() / "a.png";
    write_pattern_png(file, rgba);
    for (const Placement& p : kPlacements) {
        SCOPED_TRACE(p.name);
        auto store = start_pixel_store_load(file, {}, p.memory_limit, p.spare_memory_file, kAhead);
        ASSERT_TRUE(store) << store.error();
        EXPECT_EQ(store->wait_rows(kHeight), kHeight);
        EXPECT_TRUE(rows_match(*store, rgba, kHeight - 10, kHeight));
        EXPECT_TRUE(rows_match(*store, rgba, 0, kHeight));
        EXPECT_EQ(tmp.mapped_temp_files(), p.mapped_temp_files_far);
        if (p.spare_memory_file) {
            EXPECT_LE(memory_file_bytes(), (p.window + 2 * p.step) * kStride + 4096) << "the rest is in the disk file";
        }
        // Given back across the memory file and the disk file: the later rows stay as they are.
        store->discard_rows(kHeight / 2);
        EXPECT_TRUE(rows_match(*store, rgba, kHeight / 2 + 1, kHeight));
        ASSERT_TRUE(store->finish_load());
        store->release();
        EXPECT_EQ(tmp.mapped_temp_files(), 0);
        EXPECT_TRUE(tmp.entries().empty()) << "the disk file went with the store";
    }
}

// A memory file holds the window; the rows past it that a reader waits for go to a disk file,
// and stay in the memory file when the temporary folder has no room for one. The window is
// bytes of rows: rows so wide that two of them are more than the bytes the decoder may run
// ahead never go to a memory file, which would hold them whole, but to disk from the start.
TEST(PacedLoad, MemoryFileOrDiskByTheWindowAndTheFolder) {
    TempFolder tmp({.as_system_temp = true});
    const auto rgba = pattern(2);
    const auto file = tmp.path() / "a.png";
    write_pattern_png(file, rgba);
    constexpr std::uint64_t GB = std::uint64_t{1} << 30;
    struct Case {
        const char* name;
        std::uint64_t ahead;
        std::uint64_t temp_space;
        int files_at_start;  // disk files mapped once the load has started
        int files_far;       // and once a reader has waited for the last row
    };
    const Case cases[] = {
        {"spill", kAhead, GB, 0, 1},
        {"no room for the spill", kAhead, std::uint64_t{1} << 20, 0, 0},
        {"window of two rows", 2 * kStride, GB, 0, 1},
        {"two rows beyond the window", 2 * kStride - 1, GB, 1, 1},
        {"one row beyond the window", kStride, GB, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = start_pixel_store_load(file, {}, 0, true, c.ahead, LoadRoom{GB, c.temp_space});
        ASSERT_TRUE(store) << store.error();
        EXPECT_EQ(tmp.mapped_temp_files(), c.files_at_start);
        EXPECT_EQ(store->wait_rows(kHeight), kHeight);
        EXPECT_TRUE(rows_match(*store, rgba, 0, kHeight));
        EXPECT_EQ(tmp.mapped_temp_files(), c.files_far);
        ASSERT_TRUE(store->finish_load());
    }
}

// The image is opened once: a file put in its place after the header was read changes nothing
// of what the load reads, in memory or streamed, PNG or JPEG.
TEST(PacedLoad, OneOpeningCarriesTheImageToItsLastRow) {
    TempFolder tmp({.as_system_temp = true});
    struct Case {
        const char* name;
        const char* file;
        bool jpeg;
        std::uint64_t memory_limit;
    };
    const Case cases[] = {
        {"png in memory", "a.png", false, kPixelStoreMemoryLimit},
        {"png streamed", "a.png", false, 0},
        {"jpeg in memory", "a.jpg", true, kPixelStoreMemoryLimit},
        {"jpeg streamed", "a.jpg", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = tmp.path() / c.file;
        const auto other = tmp.path() / (std::string("other-") + c.file);
        const auto first = pattern(2), second = pattern(77);
        if (c.jpeg) {
            std::vector<std::uint8_t> rgb;
            for (const auto* p : {&first, &second}) {
                rgb.clear();
                for (std::size_t i = 0; i < p->size(); i += 4) rgb.insert(rgb.end(), p->begin() + i, p->begin() + i + 3);
                testing::write_jpeg(p == &first ? path : other, kWidth, kHeight, 3, rgb, 90);
            }
        } else {
            write_pattern_png(path, first);
            write_pattern_png(other, second);
        }
        auto expected = load_pixel_store(path, {}, c.memory_limit);
        ASSERT_TRUE(expected) << expected.error();
        const std::vector<std::uint8_t> want(expected->data(), expected->data() + kStride * kHeight);
        expected->release();

        // Once the size is known, the other file takes the image's name.
        const std::string sized = "原图 " + std::to_string(kWidth) + "×" + std::to_string(kHeight);
        auto store = load_pixel_store(
            path,
            [&](const std::string& message, double) {
                if (message.rfind(sized, 0) == 0) std::filesystem::rename(other, path);
            },
            c.memory_limit);
        ASSERT_TRUE(store) << store.error();
        EXPECT_FALSE(std::filesystem::exists(other));
        EXPECT_TRUE(std::memcmp(store->data(), want.data(), want.size()) == 0);
    }
}

}  // namespace
}  // namespace quorvelin
