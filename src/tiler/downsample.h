#pragma once
// Lower pyramid levels: a parent tile is its four children's 2T x 2T picture halved by an
// alpha-weighted 2 x 2 average. Each 2 x 2 block lies inside one child, so a parent needs
// only each child's own reduction ("half", (T/2) x (T/2) pixels).

#include <cstdint>

namespace quorvelin {

// One 2 x 2 block (p0 top-left, p1 top-right, p2 bottom-left, p3 bottom-right) into `out`.
// Returns false, with `out` (0, 0, 0, 0), when all four alphas are 0.
bool reduce_block(const std::uint8_t* p0, const std::uint8_t* p1, const std::uint8_t* p2, const std::uint8_t* p3,
                  std::uint8_t* out);

// Halves a T x T tile into `half` ((T/2) x (T/2) pixels). Returns true when any pixel of the
// tile has a non-zero alpha (then the parent stores at least one pixel there).
bool reduce_tile(const std::uint8_t* tile, std::uint32_t tile_size, std::uint8_t* half);

// The parent tile from the halves of its children in the order (2x, 2y), (2x+1, 2y),
// (2x, 2y+1), (2x+1, 2y+1); a missing child (nullptr) leaves its quadrant transparent.
void assemble_parent(const std::uint8_t* const halves[4], std::uint32_t tile_size, std::uint8_t* out);

}  // namespace quorvelin
