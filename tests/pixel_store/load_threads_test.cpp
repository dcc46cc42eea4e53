// The load's own threads through an injected starter: without the thread that writes streamed
// pieces the decoding thread writes them itself, with the same pixels; without the decoding
// thread the load cannot run, and says so.

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include "common/thread_start.h"
#include "fixtures/temp_folder.h"
#include "pixel_store/pixel_store.h"
#include "pixel_store/test_images.h"

namespace quorvelin {
namespace {

using test::TempFolder;

// Lets the first `allowed` threads start and refuses every later one as a thread limit does.
struct LimitedStarter {
    std::shared_ptr<std::atomic<int>> left;
    std::shared_ptr<std::atomic<int>> refused = std::make_shared<std::atomic<int>>(0);

    explicit LimitedStarter(int allowed) : left(std::make_shared<std::atomic<int>>(allowed)) {}

    ThreadStarter starter() const {
        return [left = left, refused = refused](std::function<void()> work) {
            if (left->fetch_sub(1) <= 0) {
                refused->fetch_add(1);
                throw std::system_error(EAGAIN, std::generic_category());
            }
            start_detached_thread(std::move(work));
        };
    }
};

// RGBA rows of w x h, every pixel different along a row.
std::vector<std::uint8_t> pattern(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> p(std::size_t{4} * w * h);
    for (std::size_t i = 0; i < p.size(); i += 4) {
        const auto x = static_cast<std::uint32_t>(i / 4 % w);
        const auto y = static_cast<std::uint32_t>(i / 4 / w);
        p[i] = static_cast<std::uint8_t>(x * 5 + y);
        p[i + 1] = static_cast<std::uint8_t>((x >> 8) ^ (y * 3));
        p[i + 2] = static_cast<std::uint8_t>(y >> 2);
        p[i + 3] = static_cast<std::uint8_t>(255 - (x & 63));
    }
    return p;
}

struct Image {
    std::filesystem::path file;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // what the store must hold
};

// 2500 x 1900 RGBA: 19 MB, streamed in three pieces.
Image pieces_image(const std::filesystem::path& folder) {
    Image image{folder / "pieces.png", 2500, 1900, pattern(2500, 1900)};
    testing::write_png(image.file, {image.width, image.height, PNG_COLOR_TYPE_RGBA, 8, false, image.rgba, {}, {}});
    return image;
}

// One-bit grey rows of more than 8 MiB each once RGBA: each row is streamed in parts.
Image wide_image(const std::filesystem::path& folder) {
    Image image{folder / "wide.png", 2'200'000, 3, {}};
    const std::size_t stored = (image.width + 7) / 8;
    std::vector<std::uint8_t> rows(stored * image.height);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint8_t>(i * 37 + i / stored);
    image.rgba.resize(std::size_t{4} * image.width * image.height);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const bool white = (rows[y * stored + x / 8] >> (7 - x % 8)) & 1;
            std::uint8_t* q = &image.rgba[(std::size_t{y} * image.width + x) * 4];
            q[0] = q[1] = q[2] = white ? 255 : 0;
            q[3] = 255;
        }
    }
    testing::write_png(image.file, {image.width, image.height, PNG_COLOR_TYPE_GRAY, 1, false, rows, {}, {}});
    return image;
}

// Rows y0 .. y1 - 1 of the store as they should be.
bool rows_match(const PixelStore& store, const Image& image, std::uint32_t y0, std::uint32_t y1) {
    const std::size_t stride = std::size_t{4} * image.width;
    return std::memcmp(store.row(y0), image.rgba.data() + y0 * stride, (y1 - y0) * stride) == 0;
}

struct Road {
    const char* name;
    Image (*image)(const std::filesystem::path&);
    std::uint64_t memory_limit;
    bool spare_memory_file;
    std::uint64_t decode_ahead;  // paced: the rows are read and given back as a cut does
    int writer_threads;          // the threads the road asks for besides the decoding thread
};
const Road kRoads[] = {
    {"in memory", pieces_image, kPixelStoreMemoryLimit, false, 0, 0},
    {"streamed into a disk file", pieces_image, 0, false, 0, 1},
    {"streamed into a memory file", pieces_image, 0, true, 0, 1},
    {"paced into a memory file, read as a cut reads", pieces_image, 0, true, 256 * 1024, 1},
    {"rows wider than a piece, in parts", wide_image, 0, false, 0, 1},
};

// Reads the store as its load's reader: a band of rows at a time, each given back once read.
// The number of bands whose rows were not as they should be.
int read_as_a_cut(PixelStore& store, const Image& image) {
    int wrong = 0;
    for (std::uint32_t y = 0; y < image.height; y += 16) {
        const std::uint32_t end = std::min(y + 16, image.height);
        if (store.wait_rows(end) < end || !rows_match(store, image, y, end)) ++wrong;
        store.discard_rows(end);
    }
    return wrong;
}

// With one thread allowed, the decoding thread's: the piece writer is refused, the decoding
// thread writes the pieces, and the store holds every pixel as decoded. Nothing is left behind.
TEST(LoadThreads, PiecesWrittenByTheDecoderWhenTheirThreadIsRefused) {
    TempFolder tmp({.as_system_temp = true});
    for (const Road& road : kRoads) {
        SCOPED_TRACE(road.name);
        const Image image = road.image(tmp.path());
        const LimitedStarter limited(1);
        auto store = start_pixel_store_load(image.file, {}, road.memory_limit, road.spare_memory_file,
                                            road.decode_ahead, std::nullopt, limited.starter());
        ASSERT_TRUE(store) << store.error();
        EXPECT_EQ(store->on_disk(), road.memory_limit == 0);
        if (road.decode_ahead != 0) {
            EXPECT_EQ(read_as_a_cut(*store, image), 0);
            ASSERT_TRUE(store->finish_load());
        } else {
            ASSERT_TRUE(store->finish_load());
            EXPECT_TRUE(rows_match(*store, image, 0, image.height));
        }
        EXPECT_EQ(limited.refused->load(), road.writer_threads) << "the writer's thread was asked for and refused";
        store->release();
        std::filesystem::remove(image.file);
        EXPECT_THAT(tmp.entries(), ::testing::IsEmpty());
        EXPECT_EQ(tmp.mapped_temp_files(), 0);
    }
}

// With no thread at all the load cannot run: it says so, with the system's reason, and leaves
// nothing behind, whichever road it was to take.
TEST(LoadThreads, NoDecodingThreadIsALoadThatCannotStart) {
    TempFolder tmp({.as_system_temp = true});
    for (const Road& road : kRoads) {
        SCOPED_TRACE(road.name);
        const Image image = road.image(tmp.path());
        const LimitedStarter none(0);
        auto store = start_pixel_store_load(image.file, {}, road.memory_limit, road.spare_memory_file,
                                            road.decode_ahead, std::nullopt, none.starter());
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error(), "无法启动后台任务：Resource temporarily unavailable");
        EXPECT_EQ(none.refused->load(), 1);
        std::filesystem::remove(image.file);
        EXPECT_THAT(tmp.entries(), ::testing::IsEmpty());
        EXPECT_EQ(tmp.mapped_temp_files(), 0);
    }
}

}  // namespace
}  // namespace quorvelin
