#pragma once
// Random names: of temporary files, holding folders, form boundaries.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvelin {

inline constexpr std::string_view kLowerLettersDigits = "abcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::string_view kLettersDigits = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// `length` characters, each drawn at random from `alphabet` (not empty), every one equally
// likely. Drawn from a generator of the calling thread seeded by the system's random source:
// names that do not repeat, not secrets.
std::string random_text(std::size_t length, std::string_view alphabet);

}  // namespace quorvelin
