// Image files that claim huge sizes over a few bytes, taken as they come: no cap on the claimed
// pixels (the image targets stop above 1 Mpx) and inputs up to 64 KB. The probe and both ways of
// the load run with a small room of memory and temporary space, so that what cannot fit is
// refused before it is allocated or written, and the real cost of each input stays bounded;
// run under -rss_limit_mb and -malloc_limit_mb (scripts/fuzz.sh), a reader that sizes its
// buffers by the claim instead of by the room fails.
//
// The room is the product's own budget, passed through the same calls, and as small as keeps
// the claim paths open: the decoder of a PNG whose rows are too wide to convert whole (kept as
// stored, beside the three 8 MiB pieces a streamed load writes through) still fits, so the
// preview samples such rows as they stream past. What the room lets through is a few Mpx at
// the most, so that no one input is costly and the target runs hundreds of inputs in seconds.

#include <cstddef>
#include <cstdint>

#include "fuzz_files.h"
#include "pixel_store/image_probe.h"
#include "pixel_store/image_reader.h"
#include "pixel_store/pixel_store.h"

using namespace quorvelin;

namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
// What the process may use for one input, whatever the machine has: more than a wide row's
// decoder (about 25 MB), less than that beside one such row's pixels (at least 8 MiB), which
// do not fit the temporary space either.
const LoadRoom kRoom{32 * MiB, 8 * MiB};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // No extension: the content alone settles the format.
    const auto path = fuzz::write_input("claim", data, size);
    auto probed = probe_dimensions(path);
    if (!probed) return 0;
    (void)run_probe_job(path.string(), {}, kPixelStoreMemoryLimit, kRoom);
    if (auto store = load_pixel_store(path, {}, kPixelStoreMemoryLimit, false, kRoom)) {
        (void)store->get_pixel(store->width() - 1, store->height() - 1);
    }
    // Limit 0: the temporary-file way, a PNG or a JPEG streamed row by row (a wide PNG row in
    // pieces), anything else decoded whole into the mapping.
    if (auto store = load_pixel_store(path, {}, 0, false, kRoom)) (void)store->get_pixel(0, 0);
    return 0;
}
