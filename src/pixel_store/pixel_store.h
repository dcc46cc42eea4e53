#pragma once
// The decoded source image as 8-bit straight-alpha RGBA rows, in memory or, above the memory
// limit, in a memory-mapped temporary file that is deleted when the store is released.
// Layout: rows top to bottom, pixels left to right, 4 bytes R, G, B, A; pixel (x, y) starts at
// byte (y * width + x) * 4. Immutable after loading; readable from any number of threads, and
// while a load started by start_pixel_store_load() runs, so are the rows already ready.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/thread_start.h"
#include "common/unique_fd.h"
#include "pixel_store/memory_budget.h"

namespace quorvelin {

// (message, fraction 0..1), called on the loading thread, and while a PNG's or a JPEG's rows are
// decoded, on its decoding thread; never two calls at once. load_pixel_store() returns after the last.
using LoadProgress = std::function<void(const std::string& message, double fraction)>;

// Images of more pixel bytes than this are held in a mapped temporary file.
inline constexpr std::uint64_t kPixelStoreMemoryLimit = 536870912;  // 512 MiB

// How far ahead of the rows its reader still needs the decoder of a cut may run, in bytes of
// rows: all a streamed load holds in memory, whatever the image's size.
inline constexpr std::uint64_t kCutDecodeAhead = std::uint64_t{128} << 20;  // 128 MiB

// What a store being loaded shares with its decoding thread (store_load.h).
struct PixelStoreLoad;

class PixelStore {
public:
    PixelStore();
    PixelStore(PixelStore&& other) noexcept;
    PixelStore& operator=(PixelStore&& other) noexcept;
    PixelStore(const PixelStore&) = delete;
    PixelStore& operator=(const PixelStore&) = delete;
    ~PixelStore();

    // An in-memory store over RGBA bytes (width * height * 4 of them).
    static PixelStore from_rgba(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> rgba);

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    bool on_disk() const { return mapping_ != nullptr; }

    // The first byte of the pixel rows (width * height * 4 bytes).
    const std::uint8_t* data() const { return data_; }
    const std::uint8_t* row(std::uint32_t y) const {
        return data_ + static_cast<std::size_t>(y) * width_ * 4;
    }

    // R + G<<8 + B<<16 + A<<24; 0 (transparent black) outside the image.
    std::uint32_t get_pixel(std::uint32_t x, std::uint32_t y) const {
        if (x >= width_ || y >= height_) return 0;
        const std::uint8_t* p = data_ + (static_cast<std::size_t>(y) * width_ + x) * 4;
        return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
               (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    }

    // Frees the pixels: unmaps and deletes the temporary file of an on-disk store. A load
    // still running is stopped first.
    void release();

    // Rows 0 .. rows_ready() - 1 hold their final pixels. Every row of a store that is not
    // being loaded by start_pixel_store_load(); rows arrive top to bottom while it is.
    std::uint32_t rows_ready() const;
    // Waits until at least `y_end` rows are ready (held to the height) or the load has ended;
    // the rows ready then, fewer than asked only when the load failed or was stopped.
    std::uint32_t wait_rows(std::uint32_t y_end) const;
    // Waits for the load to end: ok when every row arrived, else the load's error text (the
    // text load_pixel_store() gives for the same file; kLoadStoppedText after stop_load()).
    // Ok at once for a store not loading.
    Status finish_load();
    // Stops a running load at its next row and waits for its thread; the rows ready stay
    // readable. Nothing happens for a store not loading.
    void stop_load();

    // Rows 0 .. y_end - 1 are never read again: their memory, and for an on-disk store their
    // part of the temporary file, is given back without ever being written to the disk.
    // Reading them afterwards gives unspecified bytes. Safe while other threads read other rows
    // and while later rows are still being loaded. For a load paced by `decode_ahead`, this is
    // what lets its decoder go on.
    void discard_rows(std::uint32_t y_end) const;
    // The first row the decoder may not start now (held to the height): for a load paced by
    // `decode_ahead`, the rows given back plus its window of rows, or the rows a reader waits
    // for in wait_rows(), whichever is further (the decoder runs ahead only for a waiting
    // reader, and always finishes the piece of rows it began). The height for any other store.
    std::uint32_t decode_limit() const;

private:
    friend class PixelStoreBuilder;

    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    const std::uint8_t* data_ = nullptr;
    std::vector<std::uint8_t> memory_;      // in-memory storage made by from_rgba
    void* heap_ = nullptr;                  // in-memory storage of a decoded image (anonymous mapping)
    std::size_t heap_size_ = 0;
    void* mapping_ = nullptr;               // on-disk storage: read-only mapping of the file
    std::size_t mapping_size_ = 0;
    UniqueFd fd_;                           // the temporary file, already unlinked
    // The load running or ended, kept until release(); on the heap, so that the decoding
    // thread never points into a store that is moved.
    std::unique_ptr<PixelStoreLoad> load_;
};

// The outcome of a load stopped before its last row.
inline constexpr const char* kLoadStoppedText = "图片加载已停止";

// Decodes `path` into a store, reporting its progress through `progress` (which may be empty).
// Up to `memory_limit` bytes of pixels the store is in memory; above, in a mapped temporary file
// (a PNG or a JPEG streamed row by row into it, other formats decoded whole into its mapping).
// With `spare_memory_file`, an image above the limit goes to an anonymous memory file instead
// when the system has at least twice its bytes of memory available: it is read and given back
// like the temporary file, and nothing of it is ever written to the disk.
// `room` (measured now when not given) bounds what the load may use: a decoder that needs more
// memory than the process may take is refused before it starts ("图片过大，无法在当前内存中解码：…"),
// pixels that do not fit in memory beside it go to the temporary file, and a temporary file the
// temporary folder cannot hold is refused before anything is written ("临时目录空间不足：…").
Result<PixelStore> load_pixel_store(const std::filesystem::path& path, const LoadProgress& progress,
                                    std::uint64_t memory_limit = kPixelStoreMemoryLimit,
                                    bool spare_memory_file = false, std::optional<LoadRoom> room = std::nullopt);

// Like load_pixel_store(), but returns as soon as the header is read and the room for the
// pixels is made: a non-interlaced PNG or a JPEG is then decoded on a thread of its own, its rows
// becoming readable top to bottom (rows_ready(), wait_rows()), and finish_load() gives the
// outcome. A JPEG of several scans (progressive) has its rows ready only once its last scan is
// read. Other images are decoded whole before it returns. `progress` is called from the
// decoding thread while it runs.
// A PNG or JPEG whose data turns out damaged ends the load with "无法打开图片: " and the
// decoder's text, its rows before the damage ready; it is not decoded a second time. Rows streamed into
// the temporary file become ready a written piece (about 8 MiB) at a time, rows decoded into
// memory every 16 rows or so.
// The file is opened once: its header, its data check and every row are read through that one
// opening. With `decode_ahead` (bytes, 0 for no limit), the decoder of a PNG's or a JPEG's rows
// runs at most that many bytes of rows (and at least two of its pieces, which are then at most
// a quarter of it) ahead of the rows given back with discard_rows(), further only for the rows wait_rows() waits for, and to the end
// once finish_load() is called. Rows of a memory file the decoder reaches that way, and all
// after them, go to a disk temporary file mapped in its place, whose pages the system can
// reclaim; an image decoded whole goes to the disk file from the start.
// The load's threads start with `start_thread`: the decoding thread, and for rows streamed into
// a file the thread that writes their pieces. A load whose decoding thread cannot start fails
// with "无法启动后台任务：{}" and the system's reason; without the writer thread, the decoding
// thread writes the pieces itself.
Result<PixelStore> start_pixel_store_load(const std::filesystem::path& path, const LoadProgress& progress,
                                          std::uint64_t memory_limit = kPixelStoreMemoryLimit,
                                          bool spare_memory_file = false, std::uint64_t decode_ahead = 0,
                                          std::optional<LoadRoom> room = std::nullopt,
                                          ThreadStarter start_thread = start_detached_thread);

// Width and height from the file's header, without decoding the pixels.
struct ImageSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
// Fails with the texts of open_image_reader (image_reader.h) or "无法读取图片尺寸: {}".
Result<ImageSize> probe_dimensions(const std::filesystem::path& path);

// width * height * 4 in 64 bits; only meaningful when !image_too_large(width, height).
inline std::uint64_t pixel_bytes(std::uint32_t width, std::uint32_t height) {
    return static_cast<std::uint64_t>(width) * height * 4;
}
// width * height >= 2^62: the byte count would not fit in 64 bits.
inline bool image_too_large(std::uint32_t width, std::uint32_t height) {
    return static_cast<std::uint64_t>(width) * height >= (std::uint64_t{1} << 62);
}
// "图片尺寸过大（{}×{}），无法分配像素缓冲"
std::string image_too_large_text(std::uint32_t width, std::uint32_t height);

}  // namespace quorvelin
