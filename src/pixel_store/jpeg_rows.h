#pragma once
// A libjpeg-turbo reader that delivers 8-bit RGBA rows one at a time, top to bottom.
// Grey becomes (v, v, v), CMYK and YCCK (stored inverted, as Photoshop writes them) become
// RGB, and every pixel gets A = 255. Data that ends early or is damaged is an error with the
// decoder's text ("Premature end of JPEG file", "Corrupt JPEG data: ..."), never grey filler.
// A file of several scans (progressive) is decoded whole when its first row is asked for, so
// its rows all come at the end.

#include <atomic>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

#include "common/result.h"
#include "pixel_store/jpeg_error.h"
#include "pixel_store/png_rows.h"

namespace quorvelin {

class JpegRowReader {
public:
    // Allocates nothing: the decompressor is created by open().
    JpegRowReader();
    JpegRowReader(const JpegRowReader&) = delete;
    JpegRowReader& operator=(const JpegRowReader&) = delete;
    ~JpegRowReader();

    // Reads the header from `file` (not owned, positioned at the start). The decompression
    // itself starts with the first row. Fails with the decoder's text.
    Status open(std::FILE* file);

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    bool multiple_scans() const { return multiple_scans_; }
    // What the decoder holds for the whole image once it starts (after open()): a file of
    // several scans keeps every component's DCT coefficients, 128 bytes a block; 0 for one scan.
    std::uint64_t whole_image_bytes() const;
    const SourceColor& source() const { return source_; }

    // Once `*stop` is set, reading a row, or the scans before the first row of a multi-scan
    // file, ends soon with a failure; the caller knows why. Null: never stopped.
    void stop_when(const std::atomic<bool>* stop) { stop_ = stop; }

    // The next row of width * 4 bytes. Fails with the decoder's text. After the last row the
    // decompressor's image memory is given back.
    Status read_row(std::uint8_t* rgba_row);

private:
    bool read_header(std::FILE* file);
    bool start();
    bool read_raw(std::uint8_t* row);
    Error failure() const;
    static void watch_stop(j_common_ptr cinfo);

    // libjpeg keeps pointers to these: the reader never moves.
    jpeg_decompress_struct cinfo_{};
    JpegError err_{};
    jpeg_progress_mgr progress_{};
    const std::atomic<bool>* stop_ = nullptr;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint32_t next_row_ = 0;
    bool started_ = false;
    bool cmyk_ = false;
    bool multiple_scans_ = false;
    SourceColor source_;
};

}  // namespace quorvelin
