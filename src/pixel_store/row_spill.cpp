/*
 * Moves the not-yet-written tail of a memory-file store onto a disk file mapped at the same
 * addresses. Later row writes go to whichever file backs each byte.
 */
#include "pixel_store/row_spill.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "common/errno_text.h"
#include "pixel_store/scratch_file.h"

namespace quorvelin {

namespace {

std::uint64_t page_size() { return static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)); }

}  // namespace

Status start_spill(PixelStoreLoad& load, const StreamTarget& target, std::uint64_t from) {
    const std::uint64_t page = page_size();
    // Rounds up to a page because MAP_FIXED needs a page-aligned address and file offset. With
    // 4096-byte pages, a from of 10000 gives 12288.
    const std::uint64_t start = (from + page - 1) / page * page;
    if (start >= target.bytes) return ok_status();
    // The disk file spans the whole image so that its offsets equal store offsets.
    auto cache = create_disk_cache(target.bytes, target.spill_folder);
    if (!cache) return std::move(cache).take_error();
    void* placed = ::mmap(const_cast<std::uint8_t*>(target.mapping) + start, static_cast<std::size_t>(target.bytes - start),
                          PROT_READ, MAP_SHARED | MAP_FIXED, cache->fd(), static_cast<off_t>(start));
    if (placed == MAP_FAILED) return make_error(std::string("内存映射失败: ") + errno_text(errno));
    load.spill_fd = cache->take_fd();
    // Published with release only after the mapping and descriptor are in place, pairing with the
    // acquire in write_rows.
    load.spill_from.store(start, std::memory_order_release);
    return ok_status();
}

Status write_rows(const PixelStoreLoad& load, int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
    const std::uint64_t spill = load.spill_from.load(std::memory_order_acquire);
    const std::uint64_t end = offset + size;
    if (offset < spill) {
        // Spill at 12288 and 8192 bytes written at 8192: the first 4096 go to fd, the rest to the
        // spill file.
        const std::size_t head = static_cast<std::size_t>(std::min(end, spill) - offset);
        if (Status s = write_scratch_file(fd, offset, data, head); !s) return s;
        data += head;
        offset += head;
    }
    if (offset < end) return write_scratch_file(load.spill_fd.get(), offset, data, static_cast<std::size_t>(end - offset));
    return ok_status();
}

}  // namespace quorvelin
