#include "pixel_store/decode_roads.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <new>
#include <utility>

#include "common/errno_text.h"
#include "pixel_store/codecs.h"
#include "pixel_store/piece_writer.h"
#include "pixel_store/png_header.h"
#include "pixel_store/row_spill.h"

namespace quorvelin {

void report_load_progress(const LoadProgress& progress, const std::string& message, double fraction) {
    if (progress) progress(message, fraction);
}

Status rewind_image(ImageReader& reader) {
    if (std::fseek(reader.file.get(), 0, SEEK_SET) != 0) {
        return make_error(std::string("无法打开图片: ") + errno_text(errno));
    }
    return ok_status();
}

bool has_row_reader(ImageFormat format) { return format == ImageFormat::png || format == ImageFormat::jpeg; }

bool is_interlaced_png(ImageReader& reader) {
    if (reader.format != ImageFormat::png || !rewind_image(reader)) return false;
    std::uint8_t head[33];
    const std::size_t n = std::fread(head, 1, sizeof head, reader.file.get());
    auto header = parse_png_header(head, n);
    const bool interlaced = header && header->interlace != 0;
    return rewind_image(reader) && interlaced;
}

Result<OpenRows> open_rows(ImageReader reader, std::uint32_t width, std::uint32_t height) {
    if (Status s = rewind_image(reader); !s) return std::move(s).take_error();
    OpenRows open;
    open.file = std::move(reader.file);  // buffered for the decoder when it was opened
    Status opened = ok_status();
    if (reader.format == ImageFormat::png) {
        open.png = std::make_unique<PngRowReader>();
        opened = open.png->open(open.file.get());
    } else {
        open.jpeg = std::make_unique<JpegRowReader>();
        opened = open.jpeg->open(open.file.get());
    }
    if (!opened) return make_error("无法打开图片: " + opened.error());
    if (open.width() != width || open.height() != height) {
        return make_error("无法打开图片: " + size_mismatch(open.width(), open.height(), width, height).message);
    }
    return open;
}

Status decode_whole(ImageReader& reader, std::uint8_t* rgba, std::uint32_t width, std::uint32_t height) {
    if (Status s = rewind_image(reader); !s) return s;
    if (auto decoded = decode_rgba(reader, rgba, width, height); !decoded) {
        return make_error("无法打开图片: " + decoded.error());
    }
    return ok_status();
}

std::uint32_t rows_per_piece(std::size_t stride, std::uint32_t height, std::uint64_t decode_ahead) {
    std::uint64_t piece = std::uint64_t{8} << 20;
    if (decode_ahead != 0) piece = std::min(piece, decode_ahead / 4);
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(height, std::max<std::uint64_t>(1, piece / std::max<std::size_t>(stride, 1))));
}

std::uint32_t rows_per_batch(std::size_t stride) {
    // Up to 16 rows or about 1 MiB at a time: readers see rows soon, the decoder rarely pays.
    return static_cast<std::uint32_t>(std::clamp<std::size_t>((std::size_t{1} << 20) / std::max<std::size_t>(stride, 1), 1, 16));
}

namespace {

// The text a decoding thread ends with when something throws.
std::string thrown_text(std::exception_ptr thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const std::bad_alloc&) {
        return "无法打开图片: memory allocation failed";
    } catch (const std::exception& e) {
        return std::string("无法打开图片: ") + e.what();
    } catch (...) {
        return "无法打开图片: unknown failure";
    }
}

// Reads the next row into `row` unless the load was asked to stop; false with the text the
// load ends with (a decoder asked to stop may give up part of the way through a row for that).
bool read_next_row(const PixelStoreLoad& load, OpenRows& open, std::uint8_t* row, std::string& failure) {
    if (load.stop.load(std::memory_order_relaxed)) {
        failure = kLoadStoppedText;
        return false;
    }
    if (auto s = open.read_row(row); !s) {
        failure = load.stop.load(std::memory_order_relaxed) ? std::string(kLoadStoppedText) : "无法打开图片: " + s.error();
        return false;
    }
    return true;
}

// Waits for room for row `r` of a paced load; false with the stop text when asked to stop.
bool room_for(PixelStoreLoad& load, std::uint32_t r, bool& within, std::string& failure) {
    if (load.wait_for_room(r, within)) return true;
    failure = kLoadStoppedText;
    return false;
}

}  // namespace

void decode_rows_in_memory(PixelStoreLoad& load, OpenRows& open, std::uint8_t* pixels, const LoadProgress& progress) {
    open.stop_when(&load.stop);
    const std::uint32_t height = open.height();
    const std::size_t stride = static_cast<std::size_t>(open.width()) * 4;
    const std::uint32_t batch = rows_per_batch(stride);
    std::string failure;
    std::uint32_t r = 0;
    try {
        bool within = true;
        for (; r < height; ++r) {
            if (r % batch == 0 && !room_for(load, r, within, failure)) break;
            if (!read_next_row(load, open, pixels + r * stride, failure)) break;
            if ((r + 1) % batch == 0) load.publish(r + 1);
        }
        load.publish(r);
        if (failure.empty()) report_load_progress(progress, "原图已加载", 1.0);
    } catch (...) {
        load.publish(r);
        failure = thrown_text(std::current_exception());
    }
    load.end(std::move(failure));
}

namespace {

// Bytes of one piece of a row wider than a streamed piece.
constexpr std::size_t kRowPartBytes = std::size_t{8} << 20;

// The next row of a reader that converts its wide rows itself, put into the file at `offset` a
// part at a time, so that the row is never held at four bytes a pixel; false with the text the
// load ends with.
bool put_row_in_parts(const PixelStoreLoad& load, OpenRows& open, PieceWriter& writer, std::uint64_t offset,
                      std::string& failure) {
    if (load.stop.load(std::memory_order_relaxed)) {
        failure = kLoadStoppedText;
        return false;
    }
    if (auto s = open.png->next_row(); !s) {
        failure = "无法打开图片: " + s.error();
        return false;
    }
    const std::uint32_t width = open.width();
    for (std::uint32_t x = 0; x < width;) {
        const std::uint32_t n = std::min<std::uint32_t>(width - x, kRowPartBytes / 4);
        open.png->pixels(x, n, writer.take());
        if (Status w = writer.put(std::size_t{n} * 4, offset + std::uint64_t{x} * 4); !w) {
            failure = w.error();
            return false;
        }
        x += n;
    }
    return true;
}

}  // namespace

void stream_rows_to_file(PixelStoreLoad& load, OpenRows& open, const StreamTarget& target, const LoadProgress& progress,
                         const ThreadStarter& start_writer) {
    open.stop_when(&load.stop);
    const std::uint32_t height = open.height();
    const std::size_t stride = static_cast<std::size_t>(open.width()) * 4;
    const std::uint32_t piece_rows = target.piece_rows;
    // A row wider than a part is put in parts; pieces never hold more than kRowPartBytes then.
    const bool in_parts = open.png && open.png->converts_rows();
    std::string failure;
    try {
        const int fd = target.fd;
        PieceWriter writer(
            in_parts ? kRowPartBytes : stride * piece_rows,
            [&load, fd, stride](const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
                // Rows the reader gave back are never read: they need no room in the file.
                if (offset + size <= std::uint64_t{load.given_back.load(std::memory_order_acquire)} * stride) {
                    return ok_status();
                }
                return write_rows(load, fd, data, size, offset);
            },
            [&load, stride](std::uint64_t end_offset) { load.publish(static_cast<std::uint32_t>(end_offset / stride)); },
            start_writer);
        std::uint8_t* piece = in_parts ? nullptr : writer.take();
        std::uint32_t buffered = 0;
        std::uint64_t offset = 0;
        const std::string decoding = std::string("流式解码 ") + open.format_name() + "… ";
        const std::string of_height = std::string("/").append(std::to_string(height));
        for (std::uint32_t r = 0; r < height; ++r) {
            if (buffered == 0) {
                // A piece is started only with room for it, and always finished, so that a
                // reader waiting for its rows gets them.
                bool within = true;
                if (!room_for(load, r, within, failure)) break;
                if (!within && target.memory_file && !target.spill_folder.empty() &&
                    load.spill_from.load(std::memory_order_relaxed) == PixelStoreLoad::kNoSpill) {
                    if (Status s = start_spill(load, target, offset); !s) {
                        failure = s.error();
                        break;
                    }
                }
            }
            if (r % 512 == 0 || r == height - 1) {
                report_load_progress(progress, decoding + std::to_string(r + 1) + of_height,
                       0.2 + 0.75 * static_cast<double>(r) / static_cast<double>(height));
            }
            if (in_parts) {
                if (!put_row_in_parts(load, open, writer, offset, failure)) break;
                offset += stride;
                continue;
            }
            if (!read_next_row(load, open, piece + buffered * stride, failure)) break;
            if (++buffered == piece_rows || r == height - 1) {
                if (Status w = writer.put(stride * buffered, offset); !w) {
                    failure = w.error();
                    buffered = 0;
                    break;
                }
                offset += stride * buffered;
                buffered = 0;
                if (r != height - 1) piece = writer.take();
            }
        }
        // The whole rows before a failure or a stop stay readable.
        if (buffered != 0) (void)writer.put(stride * buffered, offset);
        if (Status w = writer.finish(); !w && failure.empty()) failure = w.error();
        if (failure.empty()) report_load_progress(progress, "原图已加载（磁盘缓存）", 1.0);
    } catch (...) {
        failure = thrown_text(std::current_exception());
    }
    load.end(std::move(failure));
}

}  // namespace quorvelin
