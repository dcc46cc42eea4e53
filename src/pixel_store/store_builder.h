#pragma once
// Assembles stores from what the load planner made: the one place besides the store itself
// that sets its fields.

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/result.h"
#include "pixel_store/scratch_file.h"
#include "pixel_store/pixel_buffer.h"
#include "pixel_store/pixel_store.h"
#include "pixel_store/store_load.h"

namespace quorvelin {

class PixelStoreBuilder {
public:
    // A store of decoded pixels in memory.
    static PixelStore in_memory(std::uint32_t width, std::uint32_t height, PixelBuffer pixels);
    // A store over the temporary file `cache`, mapped read-only at `mapping`.
    static PixelStore on_disk(std::uint32_t width, std::uint32_t height, ScratchFile cache, std::uint8_t* mapping);
    // Starts `decode(load, pixels, fd)` on a thread of its own, writing the store's rows from
    // the top (into `pixels`, or for an on-disk store into the file `fd`), at most
    // `window` rows ahead of the rows given back (0: no limit).
    template <class Decode>
    static Status start_loading(PixelStore& store, std::uint32_t window, Decode decode) {
        store.load_ = std::make_unique<PixelStoreLoad>();
        PixelStoreLoad* load = store.load_.get();
        load->window = window;
        std::uint8_t* pixels = const_cast<std::uint8_t*>(store.data_);
        const int fd = store.fd_.get();
        try {
            load->thread = std::thread([load, pixels, fd, decode = std::move(decode)]() mutable {
                decode(*load, pixels, fd);
            });
        } catch (const std::system_error& e) {
            return make_error(std::string("无法打开图片: ") + e.what());
        }
        return ok_status();
    }
};

}  // namespace quorvelin
