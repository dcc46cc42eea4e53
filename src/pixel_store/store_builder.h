#pragma once
// Assembles stores from what the load planner made: the one place besides the store itself
// that sets its fields.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/result.h"
#include "common/thread_start.h"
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
    // Starts `decode(load, pixels, fd)` on a thread of its own (with `start`), writing the
    // store's rows from the top (into `pixels`, or for an on-disk store into the file `fd`), at
    // most `window` rows ahead of the rows given back (0: no limit). Fails with
    // "无法启动后台任务：{}" and the system's reason when the thread cannot start.
    template <class Decode>
    static Status start_loading(PixelStore& store, std::uint32_t window, const ThreadStarter& start, Decode decode) {
        store.load_ = std::make_unique<PixelStoreLoad>();
        PixelStoreLoad* load = store.load_.get();
        load->window = window;
        std::uint8_t* pixels = const_cast<std::uint8_t*>(store.data_);
        const int fd = store.fd_.get();
        // Shared, as a thread's work is copied: `decode` may hold what cannot be copied.
        auto shared = std::make_shared<Decode>(std::move(decode));
        Status started = load->thread.start(start, [load, pixels, fd, decode = std::move(shared)] {
            (*decode)(*load, pixels, fd);
        });
        if (!started) return make_error(no_thread_text(started.error()));
        return ok_status();
    }
};

}  // namespace quorvelin
