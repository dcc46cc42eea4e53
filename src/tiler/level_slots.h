#pragma once
// What one pyramid level keeps per tile between its steps: whether the tile was kept, its
// four border lines (for the seam blend) and, once written, its 2 x 2 reduction (all that
// the level below needs). Slots follow the level's x-major list, so a neighbour or a child
// is found by arithmetic. Large levels live in a temporary file mapped into memory, so that
// the process's own memory stays bounded whatever the tile count.

#include <cstdint>
#include <filesystem>

#include "common/result.h"
#include "tiler/tile_edges.h"
#include "tiler/tile_plan.h"

namespace quorvelin {

class LevelSlots {
public:
    // Up to this many bytes the slots are always in memory.
    static constexpr std::uint64_t kMemoryLimit = std::uint64_t{1} << 30;
    // The limit for this machine now: kMemoryLimit, or half of the memory the system has
    // available when that is more, so that a machine with room never writes slots to disk;
    // at most half of the room the process's memory cgroup leaves.
    static std::uint64_t machine_memory_limit();

    static std::uint64_t slot_bytes(std::uint32_t tile_size);
    static std::uint64_t level_bytes(const TileLevel& level, std::uint32_t tile_size);

    // Failure text names the level's tile count. Above `memory_limit` bytes the slots live
    // in an unlinked temporary file in `temp_dir`.
    static Result<LevelSlots> create(const TileLevel& level, std::uint32_t tile_size,
                                     const std::filesystem::path& temp_dir, std::uint64_t memory_limit = kMemoryLimit);
    bool on_disk() const { return on_disk_; }

    LevelSlots() = default;
    LevelSlots(LevelSlots&& other) noexcept;
    LevelSlots& operator=(LevelSlots&& other) noexcept;
    LevelSlots(const LevelSlots&) = delete;
    LevelSlots& operator=(const LevelSlots&) = delete;
    ~LevelSlots();

    const TileLevel& level() const { return level_; }
    bool kept(std::uint64_t index) const { return header(index)[0] != 0; }
    void set_kept(std::uint64_t index, bool kept) { header(index)[0] = kept ? 1 : 0; }
    // After the tile is written: whether any of its pixels has a non-zero alpha.
    bool visible(std::uint64_t index) const { return header(index)[1] != 0; }
    void set_visible(std::uint64_t index, bool visible) { header(index)[1] = visible ? 1 : 0; }
    TileEdges edges(std::uint64_t index) const {
        return TileEdges::over(reinterpret_cast<std::uint32_t*>(slot(index) + kHeader), tile_size_);
    }
    std::uint8_t* half(std::uint64_t index) const { return slot(index) + kHeader + std::uint64_t{16} * tile_size_; }

    // The list position of `c`, which must lie in the level's rectangle.
    std::uint64_t index_of(TileCoord c) const {
        return std::uint64_t{c.x - level_.x_first} * level_.rows() + (c.y - level_.y_first);
    }
    bool contains(TileCoord c) const {
        return level_.count != 0 && c.x >= level_.x_first && c.x <= level_.x_last && c.y >= level_.y_first &&
               c.y <= level_.y_last;
    }

    void release();

    // Tile rows y_first .. y_end - 1 are not needed any more: their memory is given back
    // (whole pages only). Their slots read as zeros afterwards. Safe while other threads use
    // the slots of later rows.
    void release_rows(std::uint32_t y_end);

private:
    static constexpr std::uint64_t kHeader = 16;
    // Row-major storage position of x-major list position `index`.
    std::uint8_t* slot(std::uint64_t index) const {
        const std::uint64_t rows = level_.rows();
        return base_ + ((index % rows) * level_.columns() + index / rows) * slot_size_;
    }
    std::uint8_t* header(std::uint64_t index) const { return slot(index); }

    TileLevel level_;
    std::uint32_t tile_size_ = 0;
    std::uint64_t slot_size_ = 0;
    std::uint8_t* base_ = nullptr;
    std::uint64_t mapped_ = 0;
    bool on_disk_ = false;
};

}  // namespace quorvelin
