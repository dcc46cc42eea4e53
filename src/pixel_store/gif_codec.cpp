/*
 * Reads a GIF's logical screen size and decodes its first image into RGBA through giflib, reading
 * from a FILE the caller owns. open_gif gives giflib read_from_file as its input callback, with
 * the FILE as user data, and GifPtr closes the giflib handle when it goes out of scope.
 * gif_decode_rgba walks the records in stream order. It remembers the transparent index of any
 * graphics control extension met before the image, then builds an RGBA palette and writes the
 * frame's rows at the frame's offset on the canvas.
 */
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <gif_lib.h>

#include "pixel_store/codecs.h"

namespace quorvelin {

namespace {

// Returns fewer bytes than asked at end of file or on a read error; giflib sees only the short
// count.
int read_from_file(GifFileType* gif, GifByteType* buffer, int length) {
    auto* file = static_cast<std::FILE*>(gif->UserData);
    return static_cast<int>(std::fread(buffer, 1, static_cast<std::size_t>(length), file));
}

// Uses a fixed text when giflib has no string for the code.
Error gif_failure(int code) {
    const char* text = GifErrorString(code);
    return make_error(text != nullptr ? text : "GIF error");
}

struct GifCloser {
    void operator()(GifFileType* gif) const {
        int err = 0;
        // The close error code is collected but not reported.
        if (gif != nullptr) DGifCloseFile(gif, &err);
    }
};
using GifPtr = std::unique_ptr<GifFileType, GifCloser>;

Result<GifPtr> open_gif(std::FILE* file) {
    int err = 0;
    GifPtr gif(DGifOpen(file, read_from_file, &err));
    // err holds giflib's error code from the failed open.
    if (!gif) return gif_failure(err);
    return gif;
}

}  // namespace

Result<ImageSize> gif_read_size(std::FILE* file) {
    auto gif = open_gif(file);
    if (!gif) return std::move(gif).take_error();
    // Only the screen descriptor is read; no image data is decoded.
    return ImageSize{static_cast<std::uint32_t>((*gif)->SWidth), static_cast<std::uint32_t>((*gif)->SHeight)};
}

// The first frame, placed at its offset on a transparent canvas of the logical screen's size
// (`rgba`, zeroed by the caller); the transparent index of its graphics control block gives alpha 0.
Result<SourceColor> gif_decode_rgba(std::FILE* file, std::uint8_t* rgba, std::uint32_t width, std::uint32_t height) {
    auto opened = open_gif(file);
    if (!opened) return std::move(opened).take_error();
    GifFileType* gif = opened->get();
    const auto sw = static_cast<std::uint32_t>(gif->SWidth);
    const auto sh = static_cast<std::uint32_t>(gif->SHeight);
    // The canvas is the logical screen, so the caller's buffer must match that size exactly.
    if (sw != width || sh != height) return size_mismatch(sw, sh, width, height);

    int transparent = NO_TRANSPARENT_COLOR;
    // Loops until the first image descriptor; a terminate record reached before one is an error.
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) return gif_failure(gif->Error);
        if (type == TERMINATE_RECORD_TYPE) return make_error("GIF file holds no image");
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return gif_failure(gif->Error);
            if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr) {
                GraphicsControlBlock gcb;
                // A later graphics control block overrides an earlier index; with none,
                // NO_TRANSPARENT_COLOR matches no palette entry.
                if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
            }
            // The remaining sub-blocks are drained so that the next record type is read from the
            // right place.
            while (ext != nullptr) {
                if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return gif_failure(gif->Error);
            }
            continue;
        }
        // Any other record type is skipped.
        if (type != IMAGE_DESC_RECORD_TYPE) continue;

        if (DGifGetImageDesc(gif) == GIF_ERROR) return gif_failure(gif->Error);
        const GifImageDesc& desc = gif->Image;
        // A local colour map takes precedence over the global one; with neither, every pixel stays
        // transparent black.
        const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
        if (desc.Width <= 0 || desc.Height <= 0) return make_error("GIF frame has no pixels");
        const auto fw = static_cast<std::uint32_t>(desc.Width);
        const auto fh = static_cast<std::uint32_t>(desc.Height);
        const auto left = static_cast<std::uint32_t>(desc.Left);
        const auto top = static_cast<std::uint32_t>(desc.Top);
        const std::size_t stride = static_cast<std::size_t>(width) * 4;
        // The canvas outside the frame stays transparent: it comes zeroed, so a small frame on a
        // large screen writes only the frame's own pixels.

        // Palette as RGBA once; indices without a colour stay transparent black.
        std::uint8_t palette[256][4] = {};
        if (map != nullptr) {
            // At most 256 entries are filled, the size of the table; indices at or above
            // ColorCount stay zero.
            for (int i = 0; i < map->ColorCount && i < 256; ++i) {
                palette[i][0] = map->Colors[i].Red;
                palette[i][1] = map->Colors[i].Green;
                palette[i][2] = map->Colors[i].Blue;
                palette[i][3] = i == transparent ? 0 : 255;
            }
        }

        // One row of palette indices for the frame, reused for each line.
        std::vector<GifPixelType> line(fw);
        // Rows below the canvas, and a frame starting right of it, are dropped. A frame reaching
        // past the right edge is clipped: for a width of 100, left 90 and frame width 20, 10
        // pixels are copied.
        auto put_row = [&](std::uint32_t fy) {
            const std::uint32_t y = top + fy;
            if (y >= height || left >= width) return;
            const std::uint32_t n = std::min(fw, width - left);
            std::uint8_t* out = rgba + y * stride + static_cast<std::size_t>(left) * 4;
            for (std::uint32_t x = 0; x < n; ++x, out += 4) std::memcpy(out, palette[line[x]], 4);
        };
        // Interlaced lines arrive in four passes, and fy maps each line to its frame row. For a
        // 10-row frame, pass 0 gives rows 0 and 8, pass 1 gives row 4, pass 2 gives rows 2 and 6,
        // and pass 3 gives rows 1, 3, 5, 7 and 9.
        if (desc.Interlace) {
            static const std::uint32_t start[4] = {0, 4, 2, 1};
            static const std::uint32_t step[4] = {8, 8, 4, 2};
            for (int pass = 0; pass < 4; ++pass) {
                for (std::uint32_t fy = start[pass]; fy < fh; fy += step[pass]) {
                    if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) return gif_failure(gif->Error);
                    put_row(fy);
                }
            }
        } else {
            for (std::uint32_t fy = 0; fy < fh; ++fy) {
                if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) return gif_failure(gif->Error);
                put_row(fy);
            }
        }
        // alpha is reported even when no index is transparent; frames after the first are never
        // read.
        SourceColor source;
        source.alpha = true;
        return source;
    }
}

}  // namespace quorvelin
