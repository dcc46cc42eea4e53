#pragma once
// The roads by which an opened image's pixels reach the store: its rows one at a time (a
// non-interlaced PNG or a JPEG) into memory or into the store's file, or the whole image at
// once. Every road reads the one file the load opened, from its first byte.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/result.h"
#include "common/thread_start.h"
#include "pixel_store/image_reader.h"
#include "pixel_store/jpeg_rows.h"
#include "pixel_store/pixel_store.h"
#include "pixel_store/png_rows.h"
#include "pixel_store/store_load.h"

namespace quorvelin {

// Tells `progress`, when set, of the load's step `message` and how far it is (0 to 1).
void report_load_progress(const LoadProgress& progress, const std::string& message, double fraction);

// Puts the file back at its first byte; "无法打开图片: {}" with the system's text.
Status rewind_image(ImageReader& reader);

// An image whose rows are decoded one at a time, top to bottom: a non-interlaced PNG or a
// JPEG, its header read by the decoder. One of the two readers is set; both are on the heap,
// where the decoders keep their addresses.
struct OpenRows {
    FilePtr file;
    std::unique_ptr<PngRowReader> png;
    std::unique_ptr<JpegRowReader> jpeg;

    std::uint32_t width() const { return png ? png->width() : jpeg->width(); }
    std::uint32_t height() const { return png ? png->height() : jpeg->height(); }
    // Adam7 delivers partial rows pass after pass, never one finished row at a time.
    bool interlaced() const { return png && png->interlaced(); }
    // For the progress messages.
    const char* format_name() const { return png ? "PNG" : "JPEG"; }
    Status read_row(std::uint8_t* rgba_row) { return png ? png->read_row(rgba_row) : jpeg->read_row(rgba_row); }
    // A JPEG's decoder gives up once asked to stop, even before its first row (a multi-scan file
    // is decoded whole first); a PNG's rows are short.
    void stop_when(const std::atomic<bool>* stop) {
        if (jpeg) jpeg->stop_when(stop);
    }
};

// Whether rows of images of `format` can arrive one at a time: PNG (unless interlaced, which
// the opened reader tells) and JPEG.
bool has_row_reader(ImageFormat format);
// Whether the reader's file is a PNG whose header says it is interlaced; read from its first
// byte and put back there. False for any other file, and for a header that cannot be read (the
// decoder then fails with its own text).
bool is_interlaced_png(ImageReader& reader);

// The row reader over the reader's file (taken over, read from its first byte, buffered for
// the decoder). Fails with "无法打开图片: " and the decoder's text, as the whole decode would,
// also when the header's size is not width x height.
Result<OpenRows> open_rows(ImageReader reader, std::uint32_t width, std::uint32_t height);

// The whole image decoded into `rgba` (width * height * 4 bytes) from the reader's first byte;
// "无法打开图片: " and the decoder's text on failure.
Status decode_whole(ImageReader& reader, std::uint8_t* rgba, std::uint32_t width, std::uint32_t height);

// The rows of `open` decoded straight into the store's memory, published every few rows; paced
// by the load. Ends the load.
void decode_rows_in_memory(PixelStoreLoad& load, OpenRows& open, std::uint8_t* pixels, const LoadProgress& progress);

// Where streamed rows go: the store's file `fd`, mapped read-only and shared at `mapping`
// (`bytes` long). A memory file gives the rows a paced decoder runs ahead for a waiting reader,
// and every row after them, to a spill file on disk mapped over the same addresses.
struct StreamTarget {
    int fd = -1;
    const std::uint8_t* mapping = nullptr;
    std::uint64_t bytes = 0;
    bool memory_file = false;
    // The folder of the spill file; empty: no spill, every row stays in the memory file.
    std::filesystem::path spill_folder;
    std::uint32_t piece_rows = 1;  // rows_per_piece()
};

// The rows of `open` gathered in pieces of a few MiB that a writer thread (started with
// `start_writer`) puts into the file: no page of the file is faulted into this process while it
// is written, and decoding never waits for the copy. The rows of a piece are published once the
// piece is in the file; a piece whose rows the reader gave back already is not written at all.
// When the writer thread cannot start, the decoding thread writes each piece itself. Ends the
// load.
void stream_rows_to_file(PixelStoreLoad& load, OpenRows& open, const StreamTarget& target, const LoadProgress& progress,
                         const ThreadStarter& start_writer);

// Rows per streamed piece of rows `stride` bytes long, for an image of `height` rows: about
// 8 MiB, and for a decoder paced to `decode_ahead` bytes (0: not paced) at most a quarter of
// that, so that its window holds a few pieces.
std::uint32_t rows_per_piece(std::size_t stride, std::uint32_t height, std::uint64_t decode_ahead);
// Rows per publication of an in-memory decode.
std::uint32_t rows_per_batch(std::size_t stride);

}  // namespace quorvelin
