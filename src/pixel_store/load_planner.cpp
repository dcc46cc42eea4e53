// The load planner: reads the image's header, weighs what the decode needs against the room,
// and sends the pixels by one of the roads into a store in memory, a memory file or a disk file.

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

#include "pixel_store/decode_budget.h"
#include "pixel_store/decode_roads.h"
#include "pixel_store/scratch_file.h"
#include "pixel_store/image_reader.h"
#include "pixel_store/pixel_buffer.h"
#include "pixel_store/pixel_store.h"
#include "pixel_store/store_builder.h"
#include "platform/folders.h"

namespace quorvelin {

std::string image_too_large_text(std::uint32_t width, std::uint32_t height) {
    return "图片尺寸过大（" + std::to_string(width) + "×" + std::to_string(height) + "），无法分配像素缓冲";
}

namespace {

// The size from the opened file's header, and the file put back at its first byte; the texts
// of probe_dimensions.
Result<ImageSize> header_size(ImageReader& reader) {
    auto size = read_image_size(reader);
    if (!size) return make_error("无法读取图片尺寸: " + size.error());
    if (size->width == 0 || size->height == 0) {
        return make_error("无法读取图片尺寸: image width or height is 0 (" + std::to_string(size->width) + "×" +
                          std::to_string(size->height) + ")");
    }
    if (Status s = rewind_image(reader); !s) return std::move(s).take_error();
    return size;
}

}  // namespace

Result<ImageSize> probe_dimensions(const std::filesystem::path& path) {
    auto reader = open_image_reader(path);
    if (!reader) return std::move(reader).take_error();
    return header_size(reader.value());
}

namespace {

// bytes / 1 MiB with no decimals.
std::string megabytes(std::uint64_t bytes) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", static_cast<double>(bytes) / 1048576.0);
    return buf;
}

// a + b, held to the largest count.
std::uint64_t sum_held(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A writable mapping that is unmapped unless it is handed to a store.
struct MappingGuard {
    std::uint8_t* data = nullptr;
    std::uint64_t bytes = 0;
    ~MappingGuard() { unmap(data, bytes); }
    std::uint8_t* take() { return std::exchange(data, nullptr); }
};

// The folder the load's disk files go to.
std::filesystem::path disk_folder(const LoadRoom& room) {
    return room.temp_folder.empty() ? temp_dir() : room.temp_folder;
}

// The temporary file of `bytes`: in memory when asked for and the memory is there (then
// `in_memory` is set), else on disk when the temporary folder can hold it.
Result<ScratchFile> create_cache(std::uint64_t bytes, bool spare_memory_file, const LoadRoom& room, bool& in_memory) {
    in_memory = false;
    if (spare_memory_file && room.memory && bytes <= *room.memory / 2) {
        auto memory = create_memory_cache(bytes);
        in_memory = memory.ok();
        if (memory) return memory;
    }
    if (Status space = check_temp_space(bytes, room.file_space()); !space) return std::move(space).take_error();
    return create_disk_cache(bytes, disk_folder(room));
}

// The rows a paced decoder may run ahead: `ahead` bytes of rows, at least two of its steps
// (pieces or batches of `step` rows); 0 (no limit) for 0 bytes.
std::uint32_t window_rows(std::uint64_t ahead, std::size_t stride, std::uint32_t step) {
    if (ahead == 0) return 0;
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(UINT32_MAX, std::max<std::uint64_t>(ahead / std::max<std::size_t>(stride, 1), 2 * std::uint64_t{step})));
}

// How the loading goes, past the header.
struct LoadPlan {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t bytes = 0;
    bool spare_memory_file = false;
    std::uint64_t decode_ahead = 0;
    LoadRoom room;  // what is left beside the decoder
    ThreadStarter start_thread;  // the load's own threads
};

// An image whose rows cannot arrive one at a time (WebP, GIF, an interlaced PNG), decoded whole
// straight into the mapped file. Every row is held at once: a paced load (whose reader gives
// rows back as it goes) keeps them in the disk file, whose pages the system can reclaim.
Result<PixelStore> decode_to_disk(ImageReader reader, const LoadPlan& plan, const LoadProgress& progress) {
    report_load_progress(progress, "正在完整解码（峰值内存较高）…", 0.25);
    bool in_memory = false;
    auto cache = create_cache(plan.bytes, plan.spare_memory_file && plan.decode_ahead == 0, plan.room, in_memory);
    if (!cache) return std::move(cache).take_error();
    auto mapped = map_scratch_file_writable(cache.value());
    if (!mapped) return std::move(mapped).take_error();
    MappingGuard mapping{mapped.value(), plan.bytes};

    if (Status s = decode_whole(reader, mapping.data, plan.width, plan.height); !s) return std::move(s).take_error();
    report_load_progress(progress, "正在写入磁盘缓存…", 0.70);
    if (auto s = seal_mapping(mapping.data, plan.bytes); !s) return std::move(s).take_error();
    report_load_progress(progress, "原图已加载（磁盘缓存）", 1.0);
    return PixelStoreBuilder::on_disk(plan.width, plan.height, std::move(cache).value(), mapping.take());
}

// An in-memory store of `pixels` whose rows a thread decodes from `open`.
Result<PixelStore> start_rows_in_memory(OpenRows open, PixelBuffer pixels, const LoadPlan& plan,
                                        const LoadProgress& progress) {
    const std::uint32_t window =
        window_rows(plan.decode_ahead, std::size_t{4} * plan.width, rows_per_batch(std::size_t{4} * plan.width));
    PixelStore store = PixelStoreBuilder::in_memory(open.width(), open.height(), std::move(pixels));
    Status started = PixelStoreBuilder::start_loading(
        store, window, plan.start_thread,
        [open = std::move(open), progress](PixelStoreLoad& load, std::uint8_t* data, int) mutable {
            decode_rows_in_memory(load, open, data, progress);
        });
    if (!started) return std::move(started).take_error();
    return store;
}

// Up to the memory limit: the rows of a PNG or a JPEG decoded on a thread of their own, any
// other image (and an interlaced PNG) decoded whole first.
Result<PixelStore> start_in_memory(ImageReader reader, const LoadPlan& plan, const LoadProgress& progress) {
    // The memory first: nothing else of the image is set up when there is not enough of it.
    auto pixels = PixelBuffer::allocate(plan.bytes);
    if (!pixels) return make_error("无法打开图片: " + pixels.error());
    if (has_row_reader(reader.format)) {
        auto open = open_rows(std::move(reader), plan.width, plan.height);
        if (!open) return std::move(open).take_error();
        if (!open->interlaced()) return start_rows_in_memory(std::move(open).value(), std::move(pixels).value(), plan, progress);
        // Adam7 delivers partial rows pass after pass, never one finished row at a time.
        if (auto s = open->png->read_image(pixels->data()); !s) return make_error("无法打开图片: " + s.error());
    } else if (Status s = decode_whole(reader, pixels->data(), plan.width, plan.height); !s) {
        return std::move(s).take_error();
    }
    report_load_progress(progress, "原图已加载", 1.0);
    return PixelStoreBuilder::in_memory(plan.width, plan.height, std::move(pixels).value());
}

// An on-disk store, mapped read-only before its first row is written (a shared mapping sees
// what pwrite puts into the file), whose rows a thread streams from `open` into the file.
Result<PixelStore> start_streaming(OpenRows open, const LoadPlan& plan, const LoadProgress& progress) {
    const std::size_t stride = std::size_t{4} * plan.width;
    StreamTarget target;
    target.piece_rows = rows_per_piece(stride, plan.height, plan.decode_ahead);
    const std::uint32_t window = window_rows(plan.decode_ahead, stride, target.piece_rows);
    // A memory file holds the window: when even its least, two pieces, is more than the bytes
    // the decoder may run ahead (rows wider than an eighth of them), the rows go to disk.
    const bool window_fits = plan.decode_ahead == 0 || std::uint64_t{window} * stride <= plan.decode_ahead;
    bool in_memory = false;
    auto cache = create_cache(plan.bytes, plan.spare_memory_file && window_fits, plan.room, in_memory);
    if (!cache) return std::move(cache).take_error();
    auto mapped = map_scratch_file_readonly(cache.value());
    if (!mapped) return std::move(mapped).take_error();
    target.fd = cache->fd();
    target.mapping = mapped.value();
    target.bytes = plan.bytes;
    target.memory_file = in_memory;
    // Rows past the window go to a disk file only where the folder has room for them; else
    // they stay in the memory file, which the memory holds twice over.
    const auto space = plan.room.file_space();
    if (in_memory && (!space || plan.bytes <= *space)) target.spill_folder = disk_folder(plan.room);
    PixelStore store = PixelStoreBuilder::on_disk(plan.width, plan.height, std::move(cache).value(), mapped.value());
    Status started = PixelStoreBuilder::start_loading(
        store, window, plan.start_thread,
        [open = std::move(open), target, progress, start_writer = plan.start_thread](
            PixelStoreLoad& load, std::uint8_t*, int) mutable {
            stream_rows_to_file(load, open, target, progress, start_writer);
        });
    if (!started) return std::move(started).take_error();
    return store;
}

}  // namespace

Result<PixelStore> start_pixel_store_load(const std::filesystem::path& path, const LoadProgress& progress,
                                          std::uint64_t memory_limit, bool spare_memory_file,
                                          std::uint64_t decode_ahead, std::optional<LoadRoom> room,
                                          ThreadStarter start_thread) {
    report_load_progress(progress, "正在读取图片信息…", 0.05);
    // The one opening of the image: every step below reads this file, from its header to its
    // last row, so that a file replaced meanwhile changes nothing of what is read.
    auto opened = open_image_reader(path);
    if (!opened) return std::move(opened).take_error();
    ImageReader reader = std::move(opened).value();
    auto size = header_size(reader);
    if (!size) return std::move(size).take_error();
    LoadPlan plan;
    plan.width = size->width;
    plan.height = size->height;
    plan.spare_memory_file = spare_memory_file;
    plan.decode_ahead = decode_ahead;
    plan.start_thread = std::move(start_thread);
    if (image_too_large(plan.width, plan.height)) return make_error(image_too_large_text(plan.width, plan.height));
    // Before anything of the claimed size is allocated.
    if (Status plausible = check_image_data(reader); !plausible) return std::move(plausible).take_error();
    if (Status s = rewind_image(reader); !s) return std::move(s).take_error();
    plan.bytes = pixel_bytes(plan.width, plan.height);
    report_load_progress(progress,
           "原图 " + std::to_string(plan.width) + "×" + std::to_string(plan.height) + "（解码约 " +
               megabytes(plan.bytes) + " MB）…",
           0.10);
    // A decoder that cannot fit in what this process may take is refused before it starts;
    // pixels that do not fit beside it go to the temporary file.
    plan.room = room ? *room : measure_load_room();
    auto need = decoder_memory(reader.file.get(), reader.format, plan.width, plan.height);
    if (Status s = rewind_image(reader); !s) return std::move(s).take_error();
    // Unreadable: the decode fails with its own text. The caller's own work needs its room too.
    const std::uint64_t work = plan.room.reserved_for_image ? plan.room.reserved_for_image(plan.width, plan.height) : 0;
    const std::uint64_t decoder_bytes = sum_held(sum_held(need ? *need : 0, plan.room.reserved), work);
    if (Status fits = check_decode_fits(plan.width, plan.height, decoder_bytes, plan.room.memory); !fits) {
        return std::move(fits).take_error();
    }
    if (plan.room.memory) *plan.room.memory -= decoder_bytes;
    if (plan.bytes <= memory_limit && (!plan.room.memory || plan.bytes <= *plan.room.memory)) {
        report_load_progress(progress, "正在解码到内存…", 0.20);
        return start_in_memory(std::move(reader), plan, progress);
    }

    report_load_progress(progress, "图片较大，使用磁盘缓存解码（约 " + megabytes(plan.bytes) + " MB）…", 0.15);
    // The format as the content shows it: the rows of a PNG or a JPEG arrive one at a time,
    // except an interlaced PNG's, which is decoded whole.
    if (has_row_reader(reader.format) && !is_interlaced_png(reader)) {
        auto open = open_rows(std::move(reader), plan.width, plan.height);
        if (!open) return std::move(open).take_error();
        return start_streaming(std::move(open).value(), plan, progress);
    }
    return decode_to_disk(std::move(reader), plan, progress);
}

Result<PixelStore> load_pixel_store(const std::filesystem::path& path, const LoadProgress& progress,
                                    std::uint64_t memory_limit, bool spare_memory_file,
                                    std::optional<LoadRoom> room) {
    auto store = start_pixel_store_load(path, progress, memory_limit, spare_memory_file, 0, room);
    if (!store) return store;
    if (Status loaded = store->finish_load(); !loaded) return std::move(loaded).take_error();
    return store;
}

}  // namespace quorvelin
