/*
 * Allocates one level's per-tile slots as one mapping: anonymous memory when the level fits the
 * limit, otherwise an unlinked, preallocated temporary file mapped shared. A slot holds a 16-byte
 * header, four border lines of t 32-bit pixels, and a quarter-size RGBA half. release_rows returns
 * finished leading rows, and moves leave one owner, which unmaps the region on destruction.
 */
#include "tiler/level_slots.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <variant>

#include "common/errno_text.h"
#include "common/file_open.h"
#include "common/text.h"
#include "pixel_store/memory_budget.h"
#include "pixel_store/scratch_folder.h"

namespace quorvelin {

namespace {

std::string too_many_tiles_text(const TileLevel& level, std::uint64_t bytes, const std::string& reason) {
    return fill_placeholders("瓦片过多：第 {} 级共 {} 张瓦片，需要约 {} MB 工作空间，无法分配（{}）",
                             {std::to_string(level.zoom), std::to_string(level.count),
                              std::to_string(bytes / 1048576), reason});
}

}  // namespace

std::uint64_t LevelSlots::slot_bytes(std::uint32_t t) {
    // For t = 256 this is 16 + 4096 + 65536 = 69648 bytes; t * t is the half's (t/2) * (t/2)
    // pixels at 4 bytes each.
    return kHeader + std::uint64_t{16} * t + std::uint64_t{t} * t;
}

std::uint64_t LevelSlots::machine_memory_limit() {
    const MemoryRoom room = measure_memory_room();
    // For example, 16 GiB available gives 8 GiB, but a 4 GiB cgroup limit cuts that to 2 GiB;
    // unknown system memory counts as 0, leaving kMemoryLimit.
    const std::uint64_t limit = std::max(kMemoryLimit, room.system.value_or(0) / 2);
    // A memory limit of the process's own cgroup binds below the floor too.
    return room.cgroup ? std::min(limit, *room.cgroup / 2) : limit;
}

std::uint64_t LevelSlots::level_bytes(const TileLevel& level, std::uint32_t t) { return level.count * slot_bytes(t); }

Result<LevelSlots> LevelSlots::create(const TileLevel& level, std::uint32_t t, const std::filesystem::path& temp_dir,
                                      std::uint64_t memory_limit) {
    LevelSlots slots;
    slots.level_ = level;
    slots.tile_size_ = t;
    slots.slot_size_ = slot_bytes(t);
    const std::uint64_t bytes = level.count * slots.slot_size_;
    // An empty level maps nothing; base_ stays null, so release and release_rows do nothing.
    if (bytes == 0) return slots;
    void* base = MAP_FAILED;
    if (bytes <= memory_limit) {
        // Only the rows in use are ever touched: a level larger than the memory is no failure.
        base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED) return make_error(too_many_tiles_text(level, bytes, errno_text(errno)));
        ::madvise(base, bytes, MADV_HUGEPAGE);  // fewer page faults while the level fills it; a hint only
    } else {
        if (const int err = make_scratch_folder(temp_dir); err != 0) return make_error(too_many_tiles_text(level, bytes, errno_text(err)));
        // Unlinked at once: the mapping keeps the space, and nothing is left behind.
        auto made = create_unlinked_file(temp_dir, ".tmp-tiles-");
        if (auto* failure = std::get_if<UnlinkedFileFailure>(&made)) {
            return make_error(too_many_tiles_text(level, bytes, failure->text));
        }
        // The descriptor closes when create returns; the shared mapping keeps the file alive.
        const UniqueFd fd = std::get<UniqueFd>(std::move(made));
        // Reserving the blocks up front makes a full disk fail here instead of when the mapping is
        // written.
        const int rc = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(bytes));
        if (rc != 0) return make_error(too_many_tiles_text(level, bytes, errno_text(rc)));
        base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        slots.on_disk_ = true;
        if (base == MAP_FAILED) return make_error(too_many_tiles_text(level, bytes, errno_text(errno)));
    }
    slots.base_ = static_cast<std::uint8_t*>(base);
    slots.mapped_ = bytes;
    return slots;
}

LevelSlots::LevelSlots(LevelSlots&& other) noexcept { *this = std::move(other); }

LevelSlots& LevelSlots::operator=(LevelSlots&& other) noexcept {
    if (this != &other) {
        release();
        level_ = other.level_;
        tile_size_ = other.tile_size_;
        slot_size_ = other.slot_size_;
        base_ = std::exchange(other.base_, nullptr);
        mapped_ = std::exchange(other.mapped_, 0);
        on_disk_ = other.on_disk_;
    }
    return *this;
}

LevelSlots::~LevelSlots() { release(); }

void LevelSlots::release_rows(std::uint32_t y_end) {
    if (base_ == nullptr || y_end <= level_.y_first) return;
    // Rows are counted from y_first and capped at the level's height, so a y_end past y_last
    // covers the whole level.
    const std::uint64_t rows = std::min<std::uint64_t>(y_end - level_.y_first, level_.rows());
    static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // Storage is row-major, so leading rows form one byte range, rounded down to whole pages: 2
    // rows of 10 columns at 69648 bytes make 1392960, which rounds to 1392640 with 4096-byte
    // pages.
    const std::uint64_t end = rows * level_.columns() * slot_size_ / page * page;
    if (end == 0) return;
    // Anonymous memory is freed; a file's range is punched out, so it is never written back.
    ::madvise(base_, end, on_disk_ ? MADV_REMOVE : MADV_DONTNEED);
}

void LevelSlots::release() {
    if (base_ != nullptr) ::munmap(base_, mapped_);
    base_ = nullptr;
    mapped_ = 0;
}

}  // namespace quorvelin
