/*
 * Draws each character uniformly from the alphabet with one engine per thread.
 */
#include "common/random_text.h"

#include <random>

namespace quorvelin {

std::string random_text(std::size_t length, std::string_view alphabet) {
    // Seeded once per thread from two system draws joined into 64 bits.
    thread_local std::mt19937_64 engine{(static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                                        std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string out(length, '\0');
    for (char& c : out) c = alphabet[pick(engine)];
    return out;
}

}  // namespace quorvelin
