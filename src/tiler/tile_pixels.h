#pragma once
// Small per-pixel helpers shared by the tile steps. Tiles are T x T straight-alpha RGBA,
// 4 bytes per pixel, rows from north to south; a pixel nothing wrote is (0, 0, 0, 0).

#include <cstdint>
#include <cstring>

namespace quorvelin {

// Rounds to the nearest integer, halves away from zero, into 0..255; NaN gives 0.
inline std::uint8_t round_to_byte(double v) {
    if (!(v > 0.0)) return 0;  // negatives round to 0 or below; NaN
    if (v >= 255.0) return 255;
    const int t = static_cast<int>(v);  // v < 255: exact truncation
    return static_cast<std::uint8_t>(v - static_cast<double>(t) >= 0.5 ? t + 1 : t);
}

// A pixel packed as R | G<<8 | B<<16 | A<<24 (the byte order of the tile buffers on a
// little-endian machine is handled by load/store below).
inline std::uint32_t load_pixel(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void store_pixel(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

}  // namespace quorvelin
